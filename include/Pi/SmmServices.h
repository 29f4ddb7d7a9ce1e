// SPDX-License-Identifier: BSD-2-Clause
// EFI_SMM_SYSTEM_TABLE2: the SMM core's services table, as the PI specification orders it. SmmIo is the
// CPU I/O protocol embedded by value (four pointers), which puts SmmAllocatePool at 0x50.
#ifndef SATA_S3_PI_SMM_SERVICES_H_
#define SATA_S3_PI_SMM_SERVICES_H_

#include "Uefi/SystemTable.h"

// Lays out the function pointers and data that SMM code reaches its core through; nothing here
// executes. The two structs are named ahead of their bodies because the function types take
// pointers to them, while the structs in turn hold those function types. A caller finds each
// service by its offset alone, so member order and width form a binary contract with whoever fills
// the table. The assertions at the end turn a layout slip into a build error instead of a call
// through the wrong slot.
typedef struct _EFI_SMM_SYSTEM_TABLE2 EFI_SMM_SYSTEM_TABLE2;
typedef struct _EFI_SMM_CPU_IO2_PROTOCOL EFI_SMM_CPU_IO2_PROTOCOL;

// Count is in units of Width, not bytes, so Buffer must hold Count times the unit size: three
// 32-bit accesses need 12 bytes.
typedef EFI_STATUS(EFIAPI *EFI_SMM_CPU_IO2)(IN CONST EFI_SMM_CPU_IO2_PROTOCOL *This, IN UINT32 Width,
                                            IN UINT64 Address, IN UINTN Count, IN OUT VOID *Buffer);
// Two 8-byte pointers make 0x10 bytes, which is why Io starts at 0x10 in the protocol below.
typedef struct {
  EFI_SMM_CPU_IO2 Read;   // 0x00
  EFI_SMM_CPU_IO2 Write;  // 0x08
} EFI_SMM_IO_ACCESS2;

struct _EFI_SMM_CPU_IO2_PROTOCOL {
  EFI_SMM_IO_ACCESS2 Mem;  // 0x00
  EFI_SMM_IO_ACCESS2 Io;   // 0x10
};
static_assert(sizeof(EFI_SMM_CPU_IO2_PROTOCOL) == 0x20, "SmmIo is embedded in the SMST as four pointers");

typedef EFI_STATUS(EFIAPI *EFI_SMM_INSTALL_CONFIGURATION_TABLE2)(IN CONST EFI_SMM_SYSTEM_TABLE2 *SystemTable,
                                                                 IN CONST EFI_GUID *Guid, IN VOID *Table,
                                                                 IN UINTN TableSize);
// The procedure returns nothing, so any result has to travel back through Buffer.
typedef VOID(EFIAPI *EFI_AP_PROCEDURE)(IN OUT VOID *Buffer);
typedef EFI_STATUS(EFIAPI *EFI_SMM_STARTUP_THIS_AP)(IN EFI_AP_PROCEDURE Procedure, IN UINTN CpuNumber,
                                                    IN OUT VOID *ProcArguments OPTIONAL);
typedef EFI_STATUS(EFIAPI *EFI_SMM_NOTIFY_FN)(IN CONST EFI_GUID *Protocol, IN VOID *Interface,
                                              IN EFI_HANDLE Handle);
typedef EFI_STATUS(EFIAPI *EFI_SMM_REGISTER_PROTOCOL_NOTIFY)(IN CONST EFI_GUID *Protocol,
                                                             IN EFI_SMM_NOTIFY_FN Function,
                                                             OUT VOID **Registration);
// Context, CommBuffer and CommBufferSize may all be null, so a handler checks them before
// dereferencing. The size is passed by pointer because it carries a value in both directions.
typedef EFI_STATUS(EFIAPI *EFI_SMM_HANDLER_ENTRY_POINT2)(IN EFI_HANDLE DispatchHandle,
                                                         IN CONST VOID *Context OPTIONAL,
                                                         IN OUT VOID *CommBuffer OPTIONAL,
                                                         IN OUT UINTN *CommBufferSize OPTIONAL);
typedef EFI_STATUS(EFIAPI *EFI_SMM_INTERRUPT_MANAGE)(IN CONST EFI_GUID *HandlerType,
                                                     IN CONST VOID *Context OPTIONAL,
                                                     IN OUT VOID *CommBuffer OPTIONAL,
                                                     IN OUT UINTN *CommBufferSize OPTIONAL);
// A null HandlerType registers a root handler, not tied to one GUID. The handle written to
// DispatchHandle is what SmiHandlerUnRegister later takes.
typedef EFI_STATUS(EFIAPI *EFI_SMM_INTERRUPT_REGISTER)(IN EFI_SMM_HANDLER_ENTRY_POINT2 Handler,
                                                       IN CONST EFI_GUID *HandlerType OPTIONAL,
                                                       OUT EFI_HANDLE *DispatchHandle);
typedef EFI_STATUS(EFIAPI *EFI_SMM_INTERRUPT_UNREGISTER)(IN EFI_HANDLE DispatchHandle);

// Members that no caller uses must still stay, since removing one shifts every later service.
struct _EFI_SMM_SYSTEM_TABLE2 {
  EFI_TABLE_HEADER Hdr;                                              // 0x00
  CHAR16 *SmmFirmwareVendor;                                         // 0x18
  // Ends at 0x24; the compiler pads four bytes so that the next pointer is aligned at 0x28.
  UINT32 SmmFirmwareRevision;                                        // 0x20
  EFI_SMM_INSTALL_CONFIGURATION_TABLE2 SmmInstallConfigurationTable;  // 0x28
  // Being a value, its address is what goes in as This: &Smst->SmmIo.
  EFI_SMM_CPU_IO2_PROTOCOL SmmIo;                                    // 0x30
  EFI_ALLOCATE_POOL SmmAllocatePool;                                 // 0x50
  EFI_FREE_POOL SmmFreePool;                                         // 0x58
  EFI_ALLOCATE_PAGES SmmAllocatePages;                               // 0x60
  EFI_FREE_PAGES SmmFreePages;                                       // 0x68
  EFI_SMM_STARTUP_THIS_AP SmmStartupThisAp;                          // 0x70
  UINTN CurrentlyExecutingCpu;                                       // 0x78
  UINTN NumberOfCpus;                                                // 0x80
  // This array and CpuSaveState are indexed by CPU number, so an index must stay below
  // NumberOfCpus.
  UINTN *CpuSaveStateSize;                                           // 0x88
  VOID **CpuSaveState;                                               // 0x90
  // Counts entries, not bytes, and bounds any walk of SmmConfigurationTable.
  UINTN NumberOfTableEntries;                                        // 0x98
  EFI_CONFIGURATION_TABLE *SmmConfigurationTable;                    // 0xA0
  EFI_INSTALL_PROTOCOL_INTERFACE SmmInstallProtocolInterface;        // 0xA8
  EFI_UNINSTALL_PROTOCOL_INTERFACE SmmUninstallProtocolInterface;    // 0xB0
  EFI_HANDLE_PROTOCOL SmmHandleProtocol;                             // 0xB8
  EFI_SMM_REGISTER_PROTOCOL_NOTIFY SmmRegisterProtocolNotify;        // 0xC0
  EFI_LOCATE_HANDLE SmmLocateHandle;                                 // 0xC8
  EFI_LOCATE_PROTOCOL SmmLocateProtocol;                             // 0xD0
  EFI_SMM_INTERRUPT_MANAGE SmiManage;                                // 0xD8
  // Must stay assignable: the fuzz harness swaps in its own function while the driver loads, to
  // catch the handler being registered.
  EFI_SMM_INTERRUPT_REGISTER SmiHandlerRegister;                     // 0xE0
  EFI_SMM_INTERRUPT_UNREGISTER SmiHandlerUnRegister;                 // 0xE8
};

// The first letter lands in the lowest byte, giving 0x54534D53, which reads S, M, S, T in
// little-endian memory.
#define SMM_SMST_SIGNATURE SIGNATURE_32('S', 'M', 'S', 'T')

// The SmmIo embedding and the configuration-table pair are where a hand-written SMST most often drifts.
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmmInstallConfigurationTable) == 0x28, "follows the padded revision");
// With a pointer here instead, this check would still pass, but SmmAllocatePool would fall to 0x38
// and fail the next one.
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmmIo) == 0x30, "SmmIo is embedded, not a pointer");
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmmAllocatePool) == 0x50, "SmmIo is exactly four pointers");
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmmAllocatePages) == 0x60, "pages follow the two pool services");
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, NumberOfTableEntries) == 0x98, "the LockBox scan reads the count here");
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmmConfigurationTable) == 0xA0, "and the table here");
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmmRegisterProtocolNotify) == 0xC0, "SMM notifications");
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmmLocateProtocol) == 0xD0, "the guard lookup");
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmiHandlerRegister) == 0xE0, "handler registration");
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmiHandlerUnRegister) == 0xE8, "the last service");
// Catches a member appended after the last service, which no offset check would notice: 0xE8 + 8 =
// 0xF0.
static_assert(sizeof(EFI_SMM_SYSTEM_TABLE2) == 0xF0, "the SMST ends with SmiHandlerUnRegister");

#endif  // SATA_S3_PI_SMM_SERVICES_H_
