// SPDX-License-Identifier: BSD-2-Clause
// The image entry. The driver entry is called under a saved jump buffer, so that ExitDriver can end it
// and hand back its status; the library tear-down runs only when that status is an error.
#include "kit/BaseLib.h"
#include "kit/UefiDriverEntryPoint.h"

extern "C" {

EFI_STATUS mDriverEntryStatus = EFI_SUCCESS;
BASE_LIBRARY_JUMP_BUFFER mDriverJumpContext;

EFI_STATUS EFIAPI _ModuleEntryPoint(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable) {
  // No initialiser stops the load, whatever it met.
  ProcessLibraryConstructorList(ImageHandle, SystemTable);
  EFI_STATUS Status = ProcessModuleEntryPointList(ImageHandle, SystemTable);
  if (EFI_ERROR(Status)) {
    ProcessLibraryDestructorList(ImageHandle, SystemTable);
  }
  return Status;
}

EFI_STATUS ProcessModuleEntryPointList(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable) {
  mDriverEntryStatus = EFI_LOAD_ERROR;
  if (SetJump(&mDriverJumpContext) == 0) {
    ExitDriver(ModuleDriverEntryPoint(ImageHandle, SystemTable));
  }
  return mDriverEntryStatus;
}

VOID ExitDriver(IN EFI_STATUS Status) {
  if (!EFI_ERROR(Status) || EFI_ERROR(mDriverEntryStatus)) {
    mDriverEntryStatus = Status;
  }
  LongJump(&mDriverJumpContext, (UINTN)-1);
}

}  // extern "C"
