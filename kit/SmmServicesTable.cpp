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

// Out of line: every library's tear-down cancels its notifications through it, one call each instead of
// the test, the table's load and the call written out at every site (about 60 bytes of SMRAM).
__attribute__((noinline)) VOID SmmCancelProtocolNotify(IN EFI_SMM_SYSTEM_TABLE2 *Smst, IN CONST EFI_GUID *Protocol,
                                                       IN OUT VOID **Registration) {
  if (*Registration != NULL) {
    Smst->SmmRegisterProtocolNotify(Protocol, NULL, Registration);
  }
}

}  // extern "C"
