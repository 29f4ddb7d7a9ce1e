// SPDX-License-Identifier: BSD-2-Clause
// The boot-script library's module state and the steps its files share. One set per loaded module; the
// instances they point at are shared by every module of the platform.
#ifndef SATA_S3_RESUME_BOOT_SCRIPT_STATE_H_
#define SATA_S3_RESUME_BOOT_SCRIPT_STATE_H_

#include "Uefi.h"
#include "resume/BootScriptLayout.h"

extern "C" {
// The instance every operation works on: the boot-time one from the initialiser on, the SMM one from
// SMM ready-to-lock on (or from the end of boot time, exit boot services or legacy boot, when SMM
// ready-to-lock has not come). NULL when the boot-time instance could not be allocated, and from that
// moment on in an SMM module that has no SMM instance, or whose SMM instance no module took over.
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

// Appends the Length-byte record at Entry, built in SMRAM with room behind it for a terminate record, to
// the table of the current instance (and after the lock to its LockBox copy first). EFI_SUCCESS;
// EFI_OUT_OF_RESOURCES when there is no room; EFI_NOT_FOUND after the lock when the table's LockBox copy
// is not this table's.
EFI_STATUS BootScriptAppendEntry(IN UINT8 *Entry, IN UINT8 Length);
// The same, taken into the caller under link-time optimisation: the configuration-write record, made for
// every register of every request, appends through it; every other record calls BootScriptAppendEntry,
// which is built for size.
__attribute__((always_inline)) EFI_STATUS BootScriptAppendEntryInline(IN UINT8 *Entry, IN UINT8 Length);
// Writes the terminate record after the bytes in use and sets the header's TableLength to match.
VOID BootScriptCloseTable(IN SCRIPT_TABLE_PRIVATE_DATA *Table);
// Whether the instance's table, with a terminate record behind the bytes in use, fits its allocation, and
// (in SMM) lies wholly outside SMRAM: the boot-time instance lies where other code can write it.
BOOLEAN BootScriptTableUsable(IN CONST SCRIPT_TABLE_PRIVATE_DATA *Table);
// The table's LockBox copy, as the store hands it out, when the entry holds this instance's table (saved
// from TableBase, the whole allocation); NULL when the table was never saved, or the entry holds another
// table.
UINT8 *BootScriptTableCopy(IN CONST SCRIPT_TABLE_PRIVATE_DATA *Table);

// The bytes of the table's allocation, which its LockBox copy holds whole.
static __attribute__((always_inline)) inline UINT64 BootScriptTableSize(IN CONST SCRIPT_TABLE_PRIVATE_DATA *Table) {
  return EFI_PAGES_TO_SIZE((UINT64)Table->TableMemoryPageNumber);
}
// The second of a record's two updates of the table's LockBox copy after the lock, the header's length, into
// the copy the store hands out: like every update it finds the table's LockBox record afresh (nothing found
// earlier is kept), so it follows the queue of whichever module published the store.
static __attribute__((always_inline)) inline VOID BootScriptCopyHeaderLength(IN UINT8 *Copy, IN UINT32 Closed) {
  if (Copy != NULL) {
    ((EFI_BOOT_SCRIPT_TABLE_HEADER *)Copy)->TableLength = Closed;
  }
}

// In SMM, once SMM ready-to-lock, exit boot services or legacy boot has come, whether or not this module
// was told: moves the module off the boot-time instance without reading it, to the SMM instance when a
// module has taken that over, else to none.
VOID BootScriptLeaveBootTimeIfOver(VOID);

// Event handlers.
VOID EFIAPI BootScriptDxeReadyToLockNotify(IN EFI_EVENT Event, IN VOID *Context);
EFI_STATUS EFIAPI BootScriptSmmReadyToLockNotify(IN CONST EFI_GUID *Protocol, IN VOID *Interface,
                                                 IN EFI_HANDLE Handle);
EFI_STATUS EFIAPI BootScriptSmmAtRuntimeNotify(IN CONST EFI_GUID *Protocol, IN VOID *Interface,
                                               IN EFI_HANDLE Handle);
}

#endif  // SATA_S3_RESUME_BOOT_SCRIPT_STATE_H_
