// SPDX-License-Identifier: BSD-2-Clause
// Initialiser 1: the image handle, the system table and its boot services, kept for the libraries.
#include "kit/BootServicesTable.h"

extern "C" {

EFI_HANDLE gImageHandle = NULL;
EFI_SYSTEM_TABLE *gST = NULL;
EFI_BOOT_SERVICES *gBS = NULL;

EFI_STATUS BootServicesTableInitialize(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable) {
  gImageHandle = ImageHandle;
  gST = SystemTable;
  gBS = SystemTable->BootServices;
  return EFI_SUCCESS;
}

}  // extern "C"
