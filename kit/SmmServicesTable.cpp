// SPDX-License-Identifier: BSD-2-Clause
// The SMM services table library's initialiser: gSmst from EFI_SMM_BASE2_PROTOCOL.GetSmstLocation. The
// statuses are not examined; when the protocol is missing, gSmst stays NULL and every later user of it
// (the SMRAM snapshot, the LockBox store, the buffer-guard lookup) skips what it cannot do.
#include "kit/BootServicesTable.h"
#include "kit/SmmServicesTable.h"

extern "C" {

EFI_SMM_SYSTEM_TABLE2 *gSmst = NULL;

EFI_STATUS SmmServicesTableInitialize(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable) {
  (VOID)ImageHandle;
  (VOID)SystemTable;
  EFI_SMM_BASE2_PROTOCOL *SmmBase = NULL;
  gBS->LocateProtocol(&gEfiSmmBase2ProtocolGuid, NULL, (VOID **)&SmmBase);
  if (SmmBase != NULL) {
    SmmBase->GetSmstLocation(SmmBase, &gSmst);
  }
  return EFI_SUCCESS;
}

}  // extern "C"
