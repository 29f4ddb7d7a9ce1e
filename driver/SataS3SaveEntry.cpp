// SPDX-License-Identifier: BSD-2-Clause
// The driver entry: its own pointer to the SMM services table, then the SMI handler's registration under
// gSataS3SaveSmiHandlerGuid. A failure leaves nothing of the driver's own to undo; the kit's entry chain
// then tears the libraries down and returns the status.
#include "driver/SataS3Save.h"

extern "C" {

EFI_SMM_SYSTEM_TABLE2 *mDriverSmst = NULL;

EFI_STATUS EFIAPI SataS3SaveEntryPoint(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable) {
  (VOID)ImageHandle;
  EFI_SMM_BASE2_PROTOCOL *SmmBase = NULL;
  EFI_STATUS Status = SystemTable->BootServices->LocateProtocol(&gEfiSmmBase2ProtocolGuid, NULL, (VOID **)&SmmBase);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (SmmBase == NULL) {
    return EFI_NOT_FOUND;
  }

  Status = SmmBase->GetSmstLocation(SmmBase, &mDriverSmst);
  if (EFI_ERROR(Status) || mDriverSmst == NULL) {
    mDriverSmst = NULL;
    return EFI_UNSUPPORTED;
  }

  // The dispatch handle is not kept: the dispatcher hands it to the handler with every call.
  EFI_HANDLE DispatchHandle = NULL;
  return mDriverSmst->SmiHandlerRegister(SataS3SaveSmiHandler, &gSataS3SaveSmiHandlerGuid, &DispatchHandle);
}

}  // extern "C"
