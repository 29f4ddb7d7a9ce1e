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
// lock is refused for want of its LockBox copy.
static VOID BootScriptLockTable(VOID) {
  SCRIPT_TABLE_PRIVATE_DATA *Table = mS3BootScriptTablePtr;
  if (Table == NULL || Table->SmmLocked) {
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
  VOID *Interface = NULL;
  if (EFI_ERROR(gBS->LocateProtocol(&gEfiDxeSmmReadyToLockProtocolGuid, NULL, &Interface))) {
    return;
  }
  BootScriptLockTable();
}

// From here on this module records into the SMM instance. The table is locked first, from SMM and
// whatever came before (DXE SMM ready-to-lock may never have reached this module's event), so the SMM
// instance is locked from the start and no record after this takes the boot-time path. The first module
// to get here fills the SMM instance from the boot-time one; one filled already is taken as it is.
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
  if (mS3BootScriptTableSmmPtr == NULL) {
    mS3BootScriptTablePtr = NULL;
    return EFI_SUCCESS;
  }
  if (mS3BootScriptTableSmmPtr->TableBase == 0 && !mS3BootScriptTableSmmPtr->InSmm) {
    CopyMem(mS3BootScriptTableSmmPtr, mS3BootScriptTablePtr, sizeof(SCRIPT_TABLE_PRIVATE_DATA));
    mS3BootScriptTableSmmPtr->InSmm = TRUE;
  }
  mS3BootScriptTablePtr = mS3BootScriptTableSmmPtr;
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
