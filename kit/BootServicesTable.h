// SPDX-License-Identifier: BSD-2-Clause
// The boot-services pointers the kit fills first at start-up.
#ifndef SATA_S3_KIT_BOOT_SERVICES_TABLE_H_
#define SATA_S3_KIT_BOOT_SERVICES_TABLE_H_

#include "Uefi.h"

extern "C" {
extern EFI_HANDLE gImageHandle;
extern EFI_SYSTEM_TABLE *gST;
extern EFI_BOOT_SERVICES *gBS;

// The boot services table library's initialiser: gImageHandle, gST and gBS from the image entry's
// arguments.
EFI_STATUS BootServicesTableInitialize(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);
}

#endif  // SATA_S3_KIT_BOOT_SERVICES_TABLE_H_
