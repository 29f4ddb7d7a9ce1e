// SPDX-License-Identifier: BSD-2-Clause
// Dynamic build settings through the PCD protocol, looked up with the boot services at first use and kept.
// Without the protocol, Get64 reads 0 and Set64 does nothing.
#ifndef SATA_S3_KIT_PCD_LIB_H_
#define SATA_S3_KIT_PCD_LIB_H_

#include "Uefi.h"

// Fixed at build time.
#define PCD_PCI_EXPRESS_BASE_ADDRESS 0x60000000ULL
#define PCD_S3_BOOT_SCRIPT_RUNTIME_TABLE_RESERVE_PAGE_NUMBER 12

extern "C" {
UINT64 LibPcdGet64(IN UINTN TokenNumber);
VOID LibPcdSet64(IN UINTN TokenNumber, IN UINT64 Value);
}

#endif  // SATA_S3_KIT_PCD_LIB_H_
