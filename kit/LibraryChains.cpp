// The library initialiser and tear-down chains, in the order the libraries depend on each other. No
// initialiser's status stops the chain; the tear-down undoes, in reverse, only the steps that have
// something to undo, and each of those undoes only what its initialiser actually set up.
#include "kit/BootServicesTable.h"
#include "kit/PciExpressLib.h"
#include "kit/SmmBufferGuardLib.h"
#include "kit/SmmServicesTable.h"
#include "kit/UefiDriverEntryPoint.h"
#include "resume/BootScriptLib.h"
#include "resume/LockBoxLib.h"

extern "C" {

VOID ProcessLibraryConstructorList(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable) {
  BootServicesTableInitialize(ImageHandle, SystemTable);
  SmmServicesTableInitialize(ImageHandle, SystemTable);
  SmramSnapshotInitialize(ImageHandle, SystemTable);
  PciExpressLibInitialize();
  LockBoxStoreInitialize();
  BootScriptTableInitialize();
  SmmBufferGuardLookupInitialize();
}

VOID ProcessLibraryDestructorList(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable) {
  BootScriptTableTearDown();
  LockBoxStoreTearDown();
  SmramSnapshotRelease(ImageHandle, SystemTable);
}

}  // extern "C"
