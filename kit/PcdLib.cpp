// SPDX-License-Identifier: BSD-2-Clause
// Dynamic build settings through PCD_PROTOCOL. The protocol is looked up with the boot services the first
// time a setting is used and kept from then on; while it cannot be found, reads give 0 and writes are
// dropped, and the next use looks again.
#include "kit/BootServicesTable.h"
#include "kit/PcdLib.h"

extern "C" {

PCD_PROTOCOL *mPcdProtocol = NULL;

static PCD_PROTOCOL *GetPcdProtocol(VOID) {
  // Answered from a local: nothing but this function writes mPcdProtocol, so a failed lookup leaves it NULL.
  PCD_PROTOCOL *Pcd = mPcdProtocol;
  if (Pcd == NULL && gBS != NULL) {
    VOID *Interface = NULL;
    if (!EFI_ERROR(gBS->LocateProtocol(&gPcdProtocolGuid, NULL, &Interface))) {
      Pcd = (PCD_PROTOCOL *)Interface;
      mPcdProtocol = Pcd;
    }
  }
  return Pcd;
}

UINT64 LibPcdGet64(IN UINTN TokenNumber) {
  PCD_PROTOCOL *Pcd = GetPcdProtocol();
  return Pcd == NULL ? 0 : Pcd->Get64(TokenNumber);
}

VOID LibPcdSet64(IN UINTN TokenNumber, IN UINT64 Value) {
  PCD_PROTOCOL *Pcd = GetPcdProtocol();
  if (Pcd != NULL) {
    Pcd->Set64(TokenNumber, Value);
  }
}

}  // extern "C"
