// SPDX-License-Identifier: BSD-2-Clause
// The header that opens every service table the platform hands out, with the CRC a conforming core keeps
// over the whole table (recomputed after any change to the table's own fields).
#ifndef SATA_S3_SIM_SERVICES_TABLE_HEADER_H_
#define SATA_S3_SIM_SERVICES_TABLE_HEADER_H_

#include <cstddef>
#include <cstdint>

#include "Uefi.h"

namespace s3sim {

uint32_t Crc32(const void* data, size_t length);

// Signature, revision and HeaderSize = size, then the CRC over those size bytes.
void SealTableHeader(EFI_TABLE_HEADER* header, uint64_t signature, uint32_t revision, uint32_t size);
void UpdateTableCrc(EFI_TABLE_HEADER* header);

}  // namespace s3sim

#endif  // SATA_S3_SIM_SERVICES_TABLE_HEADER_H_
