// The boot-script library's module state and the steps its files share. One set per loaded module; the
// instances they point at are shared by every module of the platform.
#ifndef SATA_S3_RESUME_BOOT_SCRIPT_STATE_H_
#define SATA_S3_RESUME_BOOT_SCRIPT_STATE_H_

#include "Uefi.h"
#include "resume/BootScriptLayout.h"

extern "C" {
// The instance every operation works on: the boot-time one from the initialiser on, the SMM one from
// SMM ready-to-lock on. NULL when the boot-time instance could not be allocated, and from SMM
// ready-to-lock on in an SMM module that could not allocate the SMM instance.
extern SCRIPT_TABLE_PRIVATE_DATA *mS3BootScriptTablePtr;
// The SMM instance, NULL when the library does not run in SMM or could not allocate it.
extern SCRIPT_TABLE_PRIVATE_DATA *mS3BootScriptTableSmmPtr;
// The library's own pointer to the SMM services table, NULL outside SMM.
extern EFI_SMM_SYSTEM_TABLE2 *mBootScriptSmst;
extern EFI_EVENT mBootScriptDxeReadyToLockEvent;
extern VOID *mBootScriptDxeReadyToLockRegistration;
extern VOID *mBootScriptSmmReadyToLockRegistration;
extern VOID *mBootScriptExitBootServicesRegistration;
extern VOID *mBootScriptLegacyBootRegistration;
extern BOOLEAN mBootScriptCreatedBootTimeInstance;
extern BOOLEAN mBootScriptCreatedSmmInstance;

// Reserves Length bytes for a new record on the current instance; the place, or NULL when there is no room.
UINT8 *BootScriptReserveEntry(IN UINT8 Length);
// Writes the terminate record after the bytes in use and sets the header's TableLength to match.
VOID BootScriptCloseTable(IN SCRIPT_TABLE_PRIVATE_DATA *Table);
// After the lock, in SMM: brings the table's LockBox copy up to date with the record at Entry.
VOID BootScriptSyncLockBox(IN UINT8 *Entry);

// Event handlers.
VOID EFIAPI BootScriptDxeReadyToLockNotify(IN EFI_EVENT Event, IN VOID *Context);
EFI_STATUS EFIAPI BootScriptSmmReadyToLockNotify(IN CONST EFI_GUID *Protocol, IN VOID *Interface,
                                                 IN EFI_HANDLE Handle);
EFI_STATUS EFIAPI BootScriptSmmAtRuntimeNotify(IN CONST EFI_GUID *Protocol, IN VOID *Interface,
                                               IN EFI_HANDLE Handle);
}

#endif  // SATA_S3_RESUME_BOOT_SCRIPT_STATE_H_
