// SPDX-License-Identifier: BSD-2-Clause
// The SATA S3 save driver: on an SMI request it reads the PCI configuration of a SATA controller (AHCI or
// IDE mode) and of the PCI-to-PCI bridge above it, and records every register as a write in the S3 boot
// script, which the resume path replays before the operating system runs again.
#ifndef SATA_S3_DRIVER_SATA_S3_SAVE_H_
#define SATA_S3_DRIVER_SATA_S3_SAVE_H_

#include "Uefi.h"

// The command of the SMI interface: 13 bytes, byte-aligned, little-endian. A location (bus, device,
// function) holding 0xFF in any byte is absent.
typedef struct __attribute__((packed)) {
  UINT32 Signature;          // 0x00 the command word, compared as one 32-bit value
  UINT8 Reserved1;           // 0x04 not read
  UINT8 BridgeBus;           // 0x05
  UINT8 BridgeDevice;        // 0x06
  UINT8 BridgeFunction;      // 0x07
  UINT8 Reserved2;           // 0x08 not read
  UINT8 ControllerBus;       // 0x09
  UINT8 ControllerDevice;    // 0x0A
  UINT8 ControllerFunction;  // 0x0B
  UINT8 SaveType;            // 0x0C SAVE_TYPE_PCI_CONFIG or SAVE_TYPE_MEMORY
} SATA_S3_SAVE_COMMAND;

// Callers outside SMM build this message byte by byte; any drift would move every field they send.
static_assert(sizeof(SATA_S3_SAVE_COMMAND) == 13, "a save command is exactly 13 bytes on the wire");
static_assert(offsetof(SATA_S3_SAVE_COMMAND, Signature) == 0, "the command word opens the message");
static_assert(offsetof(SATA_S3_SAVE_COMMAND, Reserved1) == 4, "byte 4 separates the command word from the bridge");
static_assert(offsetof(SATA_S3_SAVE_COMMAND, BridgeBus) == 5, "the bridge location is bytes 5 to 7");
static_assert(offsetof(SATA_S3_SAVE_COMMAND, BridgeDevice) == 6, "the bridge location is bytes 5 to 7");
static_assert(offsetof(SATA_S3_SAVE_COMMAND, BridgeFunction) == 7, "the bridge location is bytes 5 to 7");
static_assert(offsetof(SATA_S3_SAVE_COMMAND, Reserved2) == 8, "byte 8 separates the bridge from the controller");
static_assert(offsetof(SATA_S3_SAVE_COMMAND, ControllerBus) == 9, "the controller location is bytes 9 to 11");
static_assert(offsetof(SATA_S3_SAVE_COMMAND, ControllerDevice) == 10, "the controller location is bytes 9 to 11");
static_assert(offsetof(SATA_S3_SAVE_COMMAND, ControllerFunction) == 11, "the controller location is bytes 9 to 11");
static_assert(offsetof(SATA_S3_SAVE_COMMAND, SaveType) == 12, "the save type is the last byte");

// Command words, the four ASCII characters read as a little-endian 32-bit value.
#define SATA_S3_SAVE_SIGNATURE_AHCI SIGNATURE_32('A', 'H', 'C', 'I')
#define SATA_S3_SAVE_SIGNATURE_IDE0 SIGNATURE_32('I', 'D', 'E', '0')
#define SATA_S3_SAVE_SIGNATURE_UREG SIGNATURE_32('U', 'R', 'E', 'G')
static_assert(SATA_S3_SAVE_SIGNATURE_AHCI == 0x49434841, "\"AHCI\" as sent by callers");
static_assert(SATA_S3_SAVE_SIGNATURE_IDE0 == 0x30454449, "\"IDE0\" as sent by callers");
static_assert(SATA_S3_SAVE_SIGNATURE_UREG == 0x47455255, "\"UREG\" as sent by callers");

// How a request's registers are recorded.
#define SAVE_TYPE_PCI_CONFIG 1  // PCI-configuration writes at the register's boot-script PCI address
#define SAVE_TYPE_MEMORY 2      // memory writes at the register's address in the PCI Express window

// Bytes a buffer must hold: the command word for every command, the whole command to save registers.
#define SATA_S3_SAVE_SIGNATURE_SIZE sizeof(UINT32)
#define SATA_S3_SAVE_COMMAND_SIZE sizeof(SATA_S3_SAVE_COMMAND)

#define SATA_S3_LOCATION_ABSENT 0xFF

// One register to record: its offset in configuration space, an S3_BOOT_SCRIPT_LIB_WIDTH code (0, 1 or 2)
// and the mask applied to the value read.
typedef struct {
  UINT32 Offset;
  UINT32 Width;
  UINT32 Mask;
} REGISTER_SAVE_ENTRY;

// A build-time hook, called with the controller location before a controller's table is recorded.
typedef VOID (*SATA_SAVE_HOOK)(UINT8 Bus, UINT8 Device, UINT8 Function);

extern "C" {
// The buffer guard found at load (NULL when absent); defined by the kit's guard lookup.
extern SMM_BUFFER_GUARD_PROTOCOL *mBufferGuard;
// The driver's own pointer to the SMM services table; "UREG" unregisters through it.
extern EFI_SMM_SYSTEM_TABLE2 *mDriverSmst;

EFI_STATUS EFIAPI SataS3SaveEntryPoint(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EFIAPI SataS3SaveSmiHandler(IN EFI_HANDLE DispatchHandle, IN CONST VOID *Context OPTIONAL,
                                       IN OUT VOID *CommBuffer OPTIONAL, IN OUT UINTN *CommBufferSize OPTIONAL);

// The capture passes. Each takes a whole 13-byte command and returns the status of the first record that
// failed (EFI_INVALID_PARAMETER for a PCI-configuration record at a device above 31 or a function above
// 7, which the boot-script library refuses), else success (also when nothing was recorded).
EFI_STATUS SaveBridgeRegisters(IN CONST SATA_S3_SAVE_COMMAND *Command);
EFI_STATUS SaveAhciControllerRegisters(IN CONST SATA_S3_SAVE_COMMAND *Command);
EFI_STATUS SaveIdeControllerRegisters(IN CONST SATA_S3_SAVE_COMMAND *Command);

// Records one register value. Address is its boot-script PCI address; WindowOffset its offset in the PCI
// Express window, whose memory address (where the capture read it) a memory-write record
// (SAVE_TYPE_MEMORY) carries.
EFI_STATUS SaveRegisterValue(IN UINT64 Address, IN UINT32 Width, IN UINT8 SaveType, IN UINT64 Value,
                             IN UINTN WindowOffset);

// The register tables, in record order, and their entry counts.
extern CONST REGISTER_SAVE_ENTRY mBridgeRegisterTable[];
extern CONST REGISTER_SAVE_ENTRY mAhciRegisterTable[];
extern CONST REGISTER_SAVE_ENTRY mIdeRegisterTable[];
extern CONST UINTN mBridgeRegisterCount;
extern CONST UINTN mAhciRegisterCount;
extern CONST UINTN mIdeRegisterCount;

// The hooks, ended by NULL; generated by the build from driver/tables/HookList.cpp.in.
extern CONST SATA_SAVE_HOOK mSataSaveHookList[];
}

#endif  // SATA_S3_DRIVER_SATA_S3_SAVE_H_
