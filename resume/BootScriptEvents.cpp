// SPDX-License-Identifier: BSD-2-Clause
// The platform events that move the boot-script table through its phases: closed and saved at DXE SMM
// ready-to-lock, handed to the SMM instance at SMM ready-to-lock, and snapshotted for S3 resumes at exit
// boot services or legacy boot. Several modules run these on the same instances; the flags in the
// private data make each step happen once.
#include "kit/BaseMemoryLib.h"
#include "kit/BootServicesTable.h"
#include "resume/BootScriptState.h"
#include "resume/LockBoxLib.h"

// Closes the current instance's table and saves it, the whole allocation, and the address of its TableBase
// field into the LockBox, both to be restored in place on a resume; once per boot, whichever lock comes
// first. Calls no boot service. A table that is not usable (one overlapping SMRAM) is neither closed nor
// saved: nothing is written into it, the resume path never restores over it, and every record after the
// lock is refused for want of its LockBox copy. Once a lock has saved the table address entry, that entry
// says the table is locked, whatever the boot-time instance's SmmLocked says now: code outside SMM can
// clear the flag and aim the instance elsewhere, and no table is closed there.
static VOID BootScriptLockTable(VOID) {
  SCRIPT_TABLE_PRIVATE_DATA *Table = mS3BootScriptTablePtr;
  if (Table == NULL || Table->SmmLocked || LockBoxSaved(&gBootScriptTableBaseLockBoxGuid)) {
    return;
  }
  Table->SmmLocked = TRUE;
  if (Table->TableBase != 0 && BootScriptTableUsable(Table)) {
    BootScriptCloseTable(Table);
    SaveLockBox(&gBootScriptTableLockBoxGuid, (VOID *)(UINTN)Table->TableBase,
                EFI_PAGES_TO_SIZE((UINTN)Table->TableMemoryPageNumber));
    SetLockBoxAttributes(&gBootScriptTableLockBoxGuid, LOCK_BOX_ATTRIBUTE_RESTORE_IN_PLACE);
  }
  SaveLockBox(&gBootScriptTableBaseLockBoxGuid, &Table->TableBase, sizeof(Table->TableBase));
  SetLockBoxAttributes(&gBootScriptTableBaseLockBoxGuid, LOCK_BOX_ATTRIBUTE_RESTORE_IN_PLACE);
}

// Runs in DXE at TPL_CALLBACK: locks the table. The signal given at registration does nothing until the
// protocol is installed.
extern "C" VOID EFIAPI BootScriptDxeReadyToLockNotify(IN EFI_EVENT Event, IN VOID *Context) {
  (VOID)Event;
  (VOID)Context;
  VOID *Interface;  // only the status is looked at
  if (EFI_ERROR(gBS->LocateProtocol(&gEfiDxeSmmReadyToLockProtocolGuid, NULL, &Interface))) {
    return;
  }
  BootScriptLockTable();
}

// Fills the SMM instance, locked and in SMM, from what the lock saved in SMRAM, never from the boot-time
// instance, which code outside SMM has been able to write since the lock. Only when the table address
// entry was saved from this boot-time instance's TableBase field (so a second copy of the driver without
// the PCD protocol never takes the first copy's table): the table's address from that entry's copy, the
// allocation from the length of the table's entry saved from that address, and the bytes in use from its
// copy's header. Otherwise the pages stay 0, and with them no record finds its table's copy (saved from
// TableBase, the whole allocation): each is refused with EFI_NOT_FOUND before anything is written, so the
// TableBase taken from the boot-time instance meanwhile only names the table those records were meant for.
// A table entry whose length is no whole page count of the 16-bit field fails the same check, and a header
// length short of the terminate record makes a TableLength after which no record finds room.
static VOID BootScriptFillSmmInstance(IN SCRIPT_TABLE_PRIVATE_DATA *Smm) {
  SCRIPT_TABLE_PRIVATE_DATA *BootTime = mS3BootScriptTablePtr;
  Smm->SmmLocked = TRUE;
  Smm->InSmm = TRUE;
  // Only names the table a record is refused for (EFI_NOT_FOUND: with the pages left 0 no copy is this
  // table's, and nothing is written there) unless the address entry below replaces it.
  Smm->TableBase = BootTime->TableBase;
  CONST EFI_PHYSICAL_ADDRESS *Base = (CONST EFI_PHYSICAL_ADDRESS *)LockBoxCopyOf(
      &gBootScriptTableBaseLockBoxGuid, (EFI_PHYSICAL_ADDRESS)(UINTN)&BootTime->TableBase,
      sizeof(EFI_PHYSICAL_ADDRESS));
  if (Base == NULL) {
    return;
  }
  Smm->TableBase = *Base;
  UINT64 Length;
  CONST UINT8 *Copy = LockBoxCopyAndLength(&gBootScriptTableLockBoxGuid, Smm->TableBase, &Length);
  // The store copies into whole SMRAM pages, so the header is read inside the copy's own page even for an
  // entry shorter than a page (which leaves the pages 0).
  if (Copy == NULL) {
    return;
  }
  Smm->TableMemoryPageNumber = (UINT16)(Length >> EFI_PAGE_SHIFT);
  Smm->TableLength = ((CONST EFI_BOOT_SCRIPT_TABLE_HEADER *)Copy)->TableLength - (UINT32)sizeof(EFI_BOOT_SCRIPT_TERMINATE);
}

// From here on this module records into the SMM instance. The table is locked first, from SMM and
// whatever came before (DXE SMM ready-to-lock may never have reached this module's event), so the SMM
// instance is locked from the start and no record after this takes the boot-time path. The first module
// to get here fills the SMM instance; one filled already (every filler marks it in SMM) is taken as it is.
// A module that has no SMM instance then drops the boot-time one instead: from now on that instance
// lies in memory the operating system will own, and a table address or flags written there must never
// steer an SMM write. Its saves then find no current instance and are refused with
// EFI_OUT_OF_RESOURCES, as they would be after the lock anyway.
extern "C" EFI_STATUS EFIAPI BootScriptSmmReadyToLockNotify(IN CONST EFI_GUID *Protocol, IN VOID *Interface,
                                                            IN EFI_HANDLE Handle) {
  (VOID)Protocol;
  (VOID)Interface;
  (VOID)Handle;
  if (mS3BootScriptTablePtr == mS3BootScriptTableSmmPtr || mS3BootScriptTablePtr == NULL) {
    return EFI_SUCCESS;
  }
  BootScriptLockTable();
  SCRIPT_TABLE_PRIVATE_DATA *Smm = mS3BootScriptTableSmmPtr;
  if (Smm != NULL && !Smm->InSmm) {
    BootScriptFillSmmInstance(Smm);
  }
  mS3BootScriptTablePtr = Smm;
  return EFI_SUCCESS;
}

// Exit boot services or legacy boot, whichever comes first: the table is put back as its LockBox copy
// holds it, and that boot-time script and the private data are saved for the resumes to come. Boot
// services end here and reserved memory goes to the operating system: if SMM ready-to-lock has not
// reached this module yet, its step is taken first, so that what is saved is the locked SMM instance.
// The script is taken from the copy in SMRAM, not from the table just written, which the operating
// system and its devices may already be rewriting; an instance whose table is not the one the LockBox
// holds has no script to save. The private data are saved marked as back from S3, which is how the SMM
// instance reads once the resume path has restored them in place.
extern "C" EFI_STATUS EFIAPI BootScriptSmmAtRuntimeNotify(IN CONST EFI_GUID *Protocol, IN VOID *Interface,
                                                          IN EFI_HANDLE Handle) {
  (VOID)Protocol;
  (VOID)Interface;
  (VOID)Handle;
  BootScriptSmmReadyToLockNotify(NULL, NULL, NULL);
  SCRIPT_TABLE_PRIVATE_DATA *Table = mS3BootScriptTablePtr;
  if (Table == NULL || Table->AtRuntime) {
    return EFI_SUCCESS;
  }
  Table->BootTimeScriptLength = Table->TableLength + (UINT32)sizeof(EFI_BOOT_SCRIPT_TERMINATE);
  RestoreLockBox(&gBootScriptTableLockBoxGuid, NULL, NULL);
  CONST UINT8 *Copy = BootScriptTableCopy(Table);
  if (Copy != NULL && Table->BootTimeScriptLength <= EFI_PAGES_TO_SIZE((UINT64)Table->TableMemoryPageNumber)) {
    SaveLockBoxFrom(&gBootScriptBootTimeScriptLockBoxGuid, (VOID *)(UINTN)Table->TableBase, Copy,
                    Table->BootTimeScriptLength);
  }
  Table->AtRuntime = TRUE;
  Table->BackFromS3 = TRUE;
  SaveLockBox(&gBootScriptPrivateDataLockBoxGuid, Table, sizeof(SCRIPT_TABLE_PRIVATE_DATA));
  SetLockBoxAttributes(&gBootScriptPrivateDataLockBoxGuid, LOCK_BOX_ATTRIBUTE_RESTORE_IN_PLACE);
  Table->BackFromS3 = FALSE;
  return EFI_SUCCESS;
}
