// SPDX-License-Identifier: BSD-2-Clause
// The platform's fixed regions: a shared one (SMRAM's kind) keeps its bytes when its pages leave the page
// tables and opens them, whatever their protection, through its alias; a private one offers neither, since
// dropping its pages would lose them.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdint>

#include "sim/memory/PhysicalMemory.h"

namespace {

using s3sim::AlwaysOpenAlias;
using s3sim::DropPages;
using s3sim::kPageSize;
using s3sim::MappedRegion;
using s3sim::Phys;
using s3sim::RegionBacking;

constexpr uint64_t kBase = 0x48000000;  // between the communication area and the window: unused
constexpr uint64_t kPages = 4;

TEST(PhysicalMemoryTest, SharedRegionKeepsItsBytesAndReachesClosedOnesThroughItsAlias) {
  {
    MappedRegion region(kBase, kPages * kPageSize, PROT_READ | PROT_WRITE, RegionBacking::kShared);
    ASSERT_TRUE(region.Shared());
    auto* bytes = Phys<volatile uint8_t>(kBase);
    bytes[kPageSize + 1] = 0x5A;
    EXPECT_TRUE(DropPages(kBase, kPages * kPageSize));
    EXPECT_EQ(bytes[kPageSize + 1], 0x5A);

    ASSERT_EQ(mprotect(Phys<void>(kBase), kPages * kPageSize, PROT_NONE), 0);
    volatile uint8_t* alias = AlwaysOpenAlias(kBase + kPageSize, 2);
    ASSERT_NE(alias, nullptr);
    EXPECT_EQ(alias[1], 0x5A);
    alias[0] = 0xA5;
    ASSERT_EQ(mprotect(Phys<void>(kBase), kPages * kPageSize, PROT_READ | PROT_WRITE), 0);
    EXPECT_EQ(bytes[kPageSize], 0xA5);

    // Only ranges wholly inside the region.
    EXPECT_EQ(AlwaysOpenAlias(kBase + (kPages - 1) * kPageSize, kPageSize + 1), nullptr);
    EXPECT_EQ(AlwaysOpenAlias(kBase - 1, 2), nullptr);
    EXPECT_FALSE(DropPages(kBase, (kPages + 1) * kPageSize));
  }
  // Gone with the region.
  EXPECT_EQ(AlwaysOpenAlias(kBase, 1), nullptr);
  EXPECT_FALSE(DropPages(kBase, kPageSize));
}

TEST(PhysicalMemoryTest, PrivateRegionNeitherDropsNorOpensItsPages) {
  MappedRegion region(kBase, kPages * kPageSize, PROT_READ | PROT_WRITE);
  EXPECT_FALSE(region.Shared());
  Phys<volatile uint8_t>(kBase)[7] = 0x5A;
  EXPECT_FALSE(DropPages(kBase, kPages * kPageSize));
  EXPECT_EQ(Phys<volatile uint8_t>(kBase)[7], 0x5A);
  EXPECT_EQ(AlwaysOpenAlias(kBase, 1), nullptr);
}

}  // namespace
