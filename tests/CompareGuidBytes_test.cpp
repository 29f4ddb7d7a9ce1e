// SPDX-License-Identifier: BSD-2-Clause
// CompareGuid compares the 16 bytes as two 64-bit halves: a difference in any one byte, in either half,
// must still make two GUIDs unequal, wherever the GUIDs sit in memory.
#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "Guids.h"
#include "kit/BaseMemoryLib.h"

namespace {

TEST(CompareGuidTest, EveryByteCountsAtEveryAlignment) {
  const EFI_GUID reference = gSataS3SaveSmiHandlerGuid;
  for (size_t misalign = 0; misalign < 8; ++misalign) {
    // Two GUIDs at the same misalignment inside byte buffers, as in a packed record.
    alignas(16) std::array<uint8_t, 40> left{};
    alignas(16) std::array<uint8_t, 40> right{};
    std::memcpy(left.data() + misalign, &reference, sizeof(reference));
    std::memcpy(right.data() + misalign, &reference, sizeof(reference));
    const auto* a = reinterpret_cast<const EFI_GUID*>(left.data() + misalign);
    const auto* b = reinterpret_cast<const EFI_GUID*>(right.data() + misalign);
    EXPECT_TRUE(CompareGuid(a, b)) << "misaligned by " << misalign;
    for (size_t byte = 0; byte < sizeof(EFI_GUID); ++byte) {
      right[misalign + byte] ^= 0x80;
      EXPECT_FALSE(CompareGuid(a, b)) << "byte " << byte << " differs, misaligned by " << misalign;
      right[misalign + byte] ^= 0x80;
    }
  }
}

}  // namespace
