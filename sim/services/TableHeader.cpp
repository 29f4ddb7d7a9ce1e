// SPDX-License-Identifier: BSD-2-Clause
#include "sim/services/TableHeader.h"

namespace s3sim {

uint32_t Crc32(const void* data, size_t length) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < length; ++i) {
    crc ^= bytes[i];
    for (int bit = 0; bit < 8; ++bit) {
      // The subtraction gives an all-ones mask when the low bit is 1 and zero otherwise, applying
      // the polynomial without a branch.
      crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
  }
  return ~crc;
}

void SealTableHeader(EFI_TABLE_HEADER* header, uint64_t signature, uint32_t revision, uint32_t size) {
  header->Signature = signature;
  header->Revision = revision;
  header->HeaderSize = size;
  header->Reserved = 0;
  UpdateTableCrc(header);
}

void UpdateTableCrc(EFI_TABLE_HEADER* header) {
  // The field lies within the summed bytes, so it must be zero during the calculation.
  header->CRC32 = 0;
  header->CRC32 = Crc32(header, header->HeaderSize);
}

}  // namespace s3sim
