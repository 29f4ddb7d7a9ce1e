// SPDX-License-Identifier: BSD-2-Clause
// The buffer-guard lookup library's initialiser. No notification is registered for a later installation:
// the guard is a load-time contract, and a module that started without it refuses every request.
#include "kit/SmmBufferGuardLib.h"
#include "kit/SmmServicesTable.h"

extern "C" {

SMM_BUFFER_GUARD_PROTOCOL *mBufferGuard = NULL;

EFI_STATUS SmmBufferGuardLookupInitialize(VOID) {
  if (gSmst == NULL) {
    mBufferGuard = NULL;
    return EFI_NOT_FOUND;
  }
  VOID *Interface = NULL;
  EFI_STATUS Status = gSmst->SmmLocateProtocol(&gSmmBufferGuardProtocolGuid, NULL, &Interface);
  mBufferGuard = EFI_ERROR(Status) ? NULL : (SMM_BUFFER_GUARD_PROTOCOL *)Interface;
  return Status;
}

}  // extern "C"
