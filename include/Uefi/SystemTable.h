// SPDX-License-Identifier: BSD-2-Clause
// EFI_SYSTEM_TABLE and EFI_CONFIGURATION_TABLE. The module uses only BootServices, but the whole table is
// laid out so the image can be started by a conforming core.
#ifndef SATA_S3_UEFI_SYSTEM_TABLE_H_
#define SATA_S3_UEFI_SYSTEM_TABLE_H_

#include "Uefi/BootServices.h"

typedef struct {
  EFI_GUID VendorGuid;  // 0x00
  VOID *VendorTable;    // 0x10
} EFI_CONFIGURATION_TABLE;
static_assert(sizeof(EFI_CONFIGURATION_TABLE) == 0x18, "configuration tables are scanned as 24-byte entries");
static_assert(offsetof(EFI_CONFIGURATION_TABLE, VendorTable) == 0x10, "the table pointer follows the GUID");

typedef struct {
  EFI_TABLE_HEADER Hdr;                        // 0x00
  CHAR16 *FirmwareVendor;                      // 0x18
  UINT32 FirmwareRevision;                     // 0x20 (4 bytes of padding follow)
  EFI_HANDLE ConsoleInHandle;                  // 0x28
  VOID *ConIn;                                 // 0x30
  EFI_HANDLE ConsoleOutHandle;                 // 0x38
  VOID *ConOut;                                // 0x40
  EFI_HANDLE StandardErrorHandle;              // 0x48
  VOID *StdErr;                                // 0x50
  VOID *RuntimeServices;                       // 0x58
  EFI_BOOT_SERVICES *BootServices;             // 0x60
  UINTN NumberOfTableEntries;                  // 0x68
  EFI_CONFIGURATION_TABLE *ConfigurationTable;  // 0x70
} EFI_SYSTEM_TABLE;

#define EFI_SYSTEM_TABLE_SIGNATURE 0x5453595320494249ULL  // "IBI SYST"

static_assert(offsetof(EFI_SYSTEM_TABLE, ConsoleInHandle) == 0x28, "FirmwareRevision is padded to 8 bytes");
static_assert(offsetof(EFI_SYSTEM_TABLE, BootServices) == 0x60, "the entry reads boot services here");
static_assert(sizeof(EFI_SYSTEM_TABLE) == 0x78, "the system table ends with the configuration table");

#endif  // SATA_S3_UEFI_SYSTEM_TABLE_H_
