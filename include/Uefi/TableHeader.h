// SPDX-License-Identifier: BSD-2-Clause
// EFI_TABLE_HEADER, the 24 bytes that open the system table, boot services and the SMM services table.
#ifndef SATA_S3_UEFI_TABLE_HEADER_H_
#define SATA_S3_UEFI_TABLE_HEADER_H_

#include "Base.h"

typedef struct {
  UINT64 Signature;   // 0x00
  UINT32 Revision;    // 0x08 major << 16 | minor
  UINT32 HeaderSize;  // 0x0C
  UINT32 CRC32;       // 0x10
  UINT32 Reserved;    // 0x14
} EFI_TABLE_HEADER;
static_assert(sizeof(EFI_TABLE_HEADER) == 0x18, "every service table's first member starts at 0x18");

#endif  // SATA_S3_UEFI_TABLE_HEADER_H_
