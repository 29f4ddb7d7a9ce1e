// SPDX-License-Identifier: BSD-2-Clause
// The kit's memory operations, which the LockBox store and the boot-script library rely on to move
// records within one buffer. Built into the test binary from the same source as the modules.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <utility>

#include "Guids.h"
#include "kit/BaseMemoryLib.h"

namespace {

// Copies within one buffer in both directions, adjacent and overlapping: a copy that runs the wrong way
// over an overlap repeats the first bytes instead of moving them.
TEST(KitBaseMemoryTest, CopyMemMovesOverlappingRangesIntact) {
  struct Case {
    size_t destination;
    size_t source;
    size_t length;
  };
  const Case cases[] = {
      {8, 0, 16},   // destination inside the source: must copy backwards
      {0, 8, 16},   // source inside the destination: must copy forwards
      {16, 0, 16},  // adjacent, no overlap
      {1, 0, 31},   // overlap by all but one byte
      {5, 5, 10},   // the same range
      {3, 9, 0},    // nothing to copy
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.source << " -> " << c.destination << ", " << c.length << " bytes");
    std::array<uint8_t, 48> buffer;
    std::iota(buffer.begin(), buffer.end(), uint8_t{1});
    std::array<uint8_t, 48> expected = buffer;
    for (size_t i = 0; i < c.length; ++i) expected[c.destination + i] = buffer[c.source + i];

    EXPECT_EQ(CopyMem(buffer.data() + c.destination, buffer.data() + c.source, c.length),
              buffer.data() + c.destination);
    EXPECT_EQ(buffer, expected);
  }
}

// The copy moves a short range as its two ends and a long one 16 bytes at a time: every length through
// each width's limits and a few 16-byte chunks, at every distance between the ranges in both directions,
// must move exactly its bytes and nothing beside them. CopyMemInline, which copies 16 to 32 bytes itself,
// must do the same.
TEST(KitBaseMemoryTest, CopyMemMovesEveryLengthAtEveryOverlap) {
  using Copy = VOID *(*)(VOID *, CONST VOID *, UINTN);
  const std::pair<const char*, Copy> copies[] = {{"CopyMem", &CopyMem}, {"CopyMemInline", &CopyMemInline}};
  for (const auto& [name, copy] : copies) {
    for (size_t length = 0; length <= 60; ++length) {
      for (size_t source = 0; source <= 34; ++source) {
        for (size_t destination = 0; destination <= 34; ++destination) {
          std::array<uint8_t, 100> buffer;
          std::iota(buffer.begin(), buffer.end(), uint8_t{1});
          std::array<uint8_t, 100> expected = buffer;
          std::memmove(expected.data() + destination, buffer.data() + source, length);
          EXPECT_EQ(copy(buffer.data() + destination, buffer.data() + source, length), buffer.data() + destination);
          ASSERT_EQ(buffer, expected) << name << ": " << source << " -> " << destination << ", " << length << " bytes";
        }
      }
    }
  }
}

TEST(KitBaseMemoryTest, SetMemFillsEveryLengthAndNothingBeside) {
  for (size_t length = 0; length <= 40; ++length) {
    for (size_t start = 0; start < 8; ++start) {
      std::array<uint8_t, 56> buffer;
      buffer.fill(0xEE);
      std::array<uint8_t, 56> expected = buffer;
      std::fill_n(expected.begin() + start, length, uint8_t{0xA5});
      EXPECT_EQ(SetMem(buffer.data() + start, length, 0xA5), buffer.data() + start);
      ASSERT_EQ(buffer, expected) << length << " bytes at " << start;
    }
  }
}

// CompareMem reports the first differing byte, as unsigned bytes; CompareGuid looks at all 16 bytes.
TEST(KitBaseMemoryTest, ComparisonsSeeEveryByteUnsigned) {
  const uint8_t left[] = {0x10, 0x80, 0x00};
  const uint8_t right[] = {0x10, 0x7F, 0xFF};
  EXPECT_GT(CompareMem(left, right, 3), 0);  // 0x80 > 0x7F, though negative as a signed char
  EXPECT_LT(CompareMem(right, left, 3), 0);
  EXPECT_EQ(CompareMem(left, right, 1), 0);
  EXPECT_EQ(CompareMem(left, right, 0), 0);

  EFI_GUID a = gSataS3SaveSmiHandlerGuid;
  EFI_GUID b = a;
  EXPECT_TRUE(CompareGuid(&a, &b));
  b.Data4[7] ^= 1;
  EXPECT_FALSE(CompareGuid(&a, &b));
  EXPECT_EQ(CopyGuid(&b, &a), &b);
  EXPECT_TRUE(CompareGuid(&a, &b));
}

TEST(KitBaseMemoryTest, SetMemAndZeroMemFillExactlyTheirRange) {
  std::array<uint8_t, 8> buffer{};
  buffer.fill(0xEE);
  SetMem(buffer.data() + 1, 3, 0x5A);
  ZeroMem(buffer.data() + 4, 2);
  EXPECT_EQ(buffer, (std::array<uint8_t, 8>{0xEE, 0x5A, 0x5A, 0x5A, 0x00, 0x00, 0xEE, 0xEE}));
}

}  // namespace
