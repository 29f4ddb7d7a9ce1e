// SPDX-License-Identifier: BSD-2-Clause
// EFI_BOOT_SERVICES: the 44 services in the order of the UEFI system-table chapter. Services the module
// calls carry their full prototypes; the rest are typed as untyped slots, which keeps every offset.
#ifndef SATA_S3_UEFI_BOOT_SERVICES_H_
#define SATA_S3_UEFI_BOOT_SERVICES_H_

#include "Uefi/TableHeader.h"

// Mirrors the boot-services table in memory, so that a call through a member reaches the function
// the firmware placed in that slot. The enums and constants supply arguments for the prototypes,
// and the prototypes type the slots of the struct. Results pass between services: RaiseTPL yields
// the level RestoreTPL takes, CreateEvent yields the event for SignalEvent, CloseEvent and
// RegisterProtocolNotify, and the registration from the latter serves later lookups. The asserts
// at the end tie slot numbers to byte offsets, so a layout slip stops the build instead of calling
// the wrong service.
typedef enum : UINT32 {
  AllocateAnyPages = 0,
  AllocateMaxAddress = 1,
  AllocateAddress = 2,
  MaxAllocateType = 3
} EFI_ALLOCATE_TYPE;

// The values are the UEFI numbers and go to the firmware as they are. Values 8 to 15 have no name
// here, so EfiMaxMemoryType needs its explicit 16; left to count on from 7 it would become 8. The
// fixed 32-bit base lets the enum hold the unnamed values too.
typedef enum : UINT32 {
  EfiReservedMemoryType = 0,
  EfiLoaderCode = 1,
  EfiLoaderData = 2,
  EfiBootServicesCode = 3,
  EfiBootServicesData = 4,
  EfiRuntimeServicesCode = 5,
  EfiRuntimeServicesData = 6,
  EfiConventionalMemory = 7,
  EfiMaxMemoryType = 16
} EFI_MEMORY_TYPE;

typedef enum : UINT32 { EFI_NATIVE_INTERFACE = 0 } EFI_INTERFACE_TYPE;

// Decides which LocateHandle arguments count: AllHandles ignores both Protocol and SearchKey,
// ByRegisterNotify takes a registration value in SearchKey, and ByProtocol matches the GUID in
// Protocol.
typedef enum : UINT32 { AllHandles = 0, ByRegisterNotify = 1, ByProtocol = 2 } EFI_LOCATE_SEARCH_TYPE;

// Bits for the Type argument of CreateEvent. The two NOTIFY bits exclude each other, and either
// one requires a notify function and a valid NotifyTpl; EVT_TIMER may be combined with them, as in
// 0x80000200 for a timer that runs its function when signalled.
#define EVT_TIMER 0x80000000u
#define EVT_RUNTIME 0x40000000u
#define EVT_NOTIFY_WAIT 0x00000100u
#define EVT_NOTIFY_SIGNAL 0x00000200u

// Task priority levels: a higher number holds off notifications at or below it. RaiseTPL must not
// be given a level under the current one, and its return value has to go back to RestoreTPL.
#define TPL_APPLICATION 4
#define TPL_CALLBACK 8
#define TPL_NOTIFY 16
#define TPL_HIGH_LEVEL 31

typedef EFI_TPL(EFIAPI *EFI_RAISE_TPL)(IN EFI_TPL NewTpl);
typedef VOID(EFIAPI *EFI_RESTORE_TPL)(IN EFI_TPL OldTpl);
// Memory is input as well as output, depending on Type: ignored on entry for AllocateAnyPages, the
// highest acceptable address for AllocateMaxAddress, the exact start for AllocateAddress. Pages
// counts 4 KiB units, so 0x2001 bytes need 3.
typedef EFI_STATUS(EFIAPI *EFI_ALLOCATE_PAGES)(IN EFI_ALLOCATE_TYPE Type, IN EFI_MEMORY_TYPE MemoryType,
                                               IN UINTN Pages, IN OUT EFI_PHYSICAL_ADDRESS *Memory);
// The caller supplies the page count again here, so it has to be kept beside the address; FreePool
// needs only the pointer.
typedef EFI_STATUS(EFIAPI *EFI_FREE_PAGES)(IN EFI_PHYSICAL_ADDRESS Memory, IN UINTN Pages);
typedef EFI_STATUS(EFIAPI *EFI_ALLOCATE_POOL)(IN EFI_MEMORY_TYPE PoolType, IN UINTN Size, OUT VOID **Buffer);
typedef EFI_STATUS(EFIAPI *EFI_FREE_POOL)(IN VOID *Buffer);
typedef VOID(EFIAPI *EFI_EVENT_NOTIFY)(IN EFI_EVENT Event, IN VOID *Context);
typedef EFI_STATUS(EFIAPI *EFI_CREATE_EVENT)(IN UINT32 Type, IN EFI_TPL NotifyTpl,
                                             IN EFI_EVENT_NOTIFY NotifyFunction OPTIONAL,
                                             IN VOID *NotifyContext OPTIONAL, OUT EFI_EVENT *Event);
typedef EFI_STATUS(EFIAPI *EFI_SIGNAL_EVENT)(IN EFI_EVENT Event);
typedef EFI_STATUS(EFIAPI *EFI_CLOSE_EVENT)(IN EFI_EVENT Event);
// A Handle that points to NULL asks for a new handle, which is written back; otherwise the
// interface is added to the existing one. The interface pointer itself is published, so what it
// points to must outlive the installation.
typedef EFI_STATUS(EFIAPI *EFI_INSTALL_PROTOCOL_INTERFACE)(IN OUT EFI_HANDLE *Handle, IN CONST EFI_GUID *Protocol,
                                                           IN EFI_INTERFACE_TYPE InterfaceType,
                                                           IN VOID *Interface);
// Handle, GUID and interface pointer must all match what was installed, so the installer has to
// keep all three.
typedef EFI_STATUS(EFIAPI *EFI_UNINSTALL_PROTOCOL_INTERFACE)(IN EFI_HANDLE Handle, IN CONST EFI_GUID *Protocol,
                                                             IN VOID *Interface);
typedef EFI_STATUS(EFIAPI *EFI_HANDLE_PROTOCOL)(IN EFI_HANDLE Handle, IN CONST EFI_GUID *Protocol,
                                                OUT VOID **Interface);
// Event is signalled for each later installation of Protocol, not for those already present, so a
// caller that must not miss an early one also looks for it directly. Registration is the search
// key for finding the new arrivals.
typedef EFI_STATUS(EFIAPI *EFI_REGISTER_PROTOCOL_NOTIFY)(IN CONST EFI_GUID *Protocol, IN EFI_EVENT Event,
                                                         OUT VOID **Registration);
// BufferSize is in bytes both ways: with 8-byte handles, 0x18 means 3. A buffer that is too small
// gives EFI_BUFFER_TOO_SMALL and the size required.
typedef EFI_STATUS(EFIAPI *EFI_LOCATE_HANDLE)(IN EFI_LOCATE_SEARCH_TYPE SearchType,
                                              IN CONST EFI_GUID *Protocol OPTIONAL, IN VOID *SearchKey OPTIONAL,
                                              IN OUT UINTN *BufferSize, OUT EFI_HANDLE *Buffer);
// Adds the table or replaces the entry with the same GUID; a NULL Table removes that entry. Only
// the pointer is recorded, so the memory must stay allocated as long as anyone may look the table
// up.
typedef EFI_STATUS(EFIAPI *EFI_INSTALL_CONFIGURATION_TABLE)(IN CONST EFI_GUID *Guid, IN VOID *Table);
typedef EFI_STATUS(EFIAPI *EFI_LOCATE_PROTOCOL)(IN CONST EFI_GUID *Protocol, IN VOID *Registration OPTIONAL,
                                                OUT VOID **Interface);

// Slot n, counted from 0, lies at 0x18 + 8 * n: LocateProtocol is slot 37, and 0x18 + 0x128 =
// 0x140. To call a slot typed VOID *, give it a prototype in place; its size and every other
// offset stay the same.
typedef struct {
  EFI_TABLE_HEADER Hdr;                                      // 0x000
  EFI_RAISE_TPL RaiseTPL;                                    // 0x018
  EFI_RESTORE_TPL RestoreTPL;                                // 0x020
  EFI_ALLOCATE_PAGES AllocatePages;                          // 0x028
  EFI_FREE_PAGES FreePages;                                  // 0x030
  VOID *GetMemoryMap;                                        // 0x038
  EFI_ALLOCATE_POOL AllocatePool;                            // 0x040
  EFI_FREE_POOL FreePool;                                    // 0x048
  EFI_CREATE_EVENT CreateEvent;                              // 0x050
  VOID *SetTimer;                                            // 0x058
  VOID *WaitForEvent;                                        // 0x060
  EFI_SIGNAL_EVENT SignalEvent;                              // 0x068
  EFI_CLOSE_EVENT CloseEvent;                                // 0x070
  VOID *CheckEvent;                                          // 0x078
  EFI_INSTALL_PROTOCOL_INTERFACE InstallProtocolInterface;   // 0x080
  VOID *ReinstallProtocolInterface;                          // 0x088
  EFI_UNINSTALL_PROTOCOL_INTERFACE UninstallProtocolInterface;  // 0x090
  EFI_HANDLE_PROTOCOL HandleProtocol;                        // 0x098
  // Holds slot 17 and is not a service; without it RegisterProtocolNotify and everything after
  // would move down by 8 bytes.
  VOID *Reserved;                                            // 0x0A0
  EFI_REGISTER_PROTOCOL_NOTIFY RegisterProtocolNotify;       // 0x0A8
  EFI_LOCATE_HANDLE LocateHandle;                            // 0x0B0
  VOID *LocateDevicePath;                                    // 0x0B8
  EFI_INSTALL_CONFIGURATION_TABLE InstallConfigurationTable;  // 0x0C0
  VOID *LoadImage;                                           // 0x0C8
  VOID *StartImage;                                          // 0x0D0
  VOID *Exit;                                                // 0x0D8
  VOID *UnloadImage;                                         // 0x0E0
  VOID *ExitBootServices;                                    // 0x0E8
  VOID *GetNextMonotonicCount;                               // 0x0F0
  VOID *Stall;                                               // 0x0F8
  VOID *SetWatchdogTimer;                                    // 0x100
  VOID *ConnectController;                                   // 0x108
  VOID *DisconnectController;                                // 0x110
  VOID *OpenProtocol;                                        // 0x118
  VOID *CloseProtocol;                                       // 0x120
  VOID *OpenProtocolInformation;                             // 0x128
  VOID *ProtocolsPerHandle;                                  // 0x130
  VOID *LocateHandleBuffer;                                  // 0x138
  EFI_LOCATE_PROTOCOL LocateProtocol;                        // 0x140
  VOID *InstallMultipleProtocolInterfaces;                   // 0x148
  VOID *UninstallMultipleProtocolInterfaces;                 // 0x150
  VOID *CalculateCrc32;                                      // 0x158
  VOID *CopyMem;                                             // 0x160
  VOID *SetMem;                                              // 0x168
  VOID *CreateEventEx;                                       // 0x170
} EFI_BOOT_SERVICES;

// Stored little-endian, so the low byte 0x42, 'B', comes first in memory and the text reads
// forwards there.
#define EFI_BOOT_SERVICES_SIGNATURE 0x56524553544f4f42ULL  // "BOOTSERV"

// A dropped Reserved slot or a mistyped member shifts every later service a conforming core provides.
static_assert(sizeof(EFI_BOOT_SERVICES) == 0x178, "44 service slots follow the 24-byte header");
// These checks sample the table at intervals, so the first one to fail narrows down where a slot
// was lost or added.
static_assert(offsetof(EFI_BOOT_SERVICES, AllocatePages) == 0x28, "AllocatePages is slot 2");
static_assert(offsetof(EFI_BOOT_SERVICES, AllocatePool) == 0x40, "AllocatePool is slot 5");
static_assert(offsetof(EFI_BOOT_SERVICES, CreateEvent) == 0x50, "CreateEvent is slot 7");
static_assert(offsetof(EFI_BOOT_SERVICES, SignalEvent) == 0x68, "SignalEvent is slot 10");
static_assert(offsetof(EFI_BOOT_SERVICES, CloseEvent) == 0x70, "CloseEvent is slot 11");
static_assert(offsetof(EFI_BOOT_SERVICES, InstallProtocolInterface) == 0x80, "slot 13");
static_assert(offsetof(EFI_BOOT_SERVICES, Reserved) == 0xA0, "the Reserved slot is easy to drop");
static_assert(offsetof(EFI_BOOT_SERVICES, RegisterProtocolNotify) == 0xA8, "slot 18 follows Reserved");
static_assert(offsetof(EFI_BOOT_SERVICES, InstallConfigurationTable) == 0xC0, "slot 21");
static_assert(offsetof(EFI_BOOT_SERVICES, LocateProtocol) == 0x140, "LocateProtocol is slot 37");
// Slot 43 ends the table: 0x18 + 43 * 8 = 0x170, and its 8 bytes bring the size to 0x178.
static_assert(offsetof(EFI_BOOT_SERVICES, CreateEventEx) == 0x170, "CreateEventEx is the last slot");

#endif  // SATA_S3_UEFI_BOOT_SERVICES_H_
