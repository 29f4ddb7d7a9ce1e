// SPDX-License-Identifier: BSD-2-Clause
// The platform's fixed regions: one moved into shared memory (as SMRAM is when it holds much at the lock)
// keeps every byte, also when its pages leave the page tables, and opens them, whatever their protection,
// through its alias; a private one offers neither, since dropping its pages would lose them.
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

constexpr uint64_t kBase = 0x48000000;  // between the communication area and the window: unused
constexpr uint64_t kPages = 4;

TEST(PhysicalMemoryTest, RegionMovedToSharedMemoryKeepsItsBytesAndOpensClosedOnesThroughItsAlias) {
  {
    MappedRegion region(kBase, kPages * kPageSize, PROT_READ | PROT_WRITE);
    auto* bytes = Phys<volatile uint8_t>(kBase);
    bytes[1] = 0x11;
    bytes[2 * kPageSize + 1] = 0x5A;  // page 1 is never touched: it reads zero after the move too
    EXPECT_EQ(region.ResidentPages(), 2u);
    EXPECT_FALSE(region.Shared());
    EXPECT_FALSE(DropPages(kBase, kPages * kPageSize));  // private memory would lose them
    EXPECT_EQ(AlwaysOpenAlias(kBase, 1), nullptr);

    ASSERT_TRUE(region.MoveToSharedMemory(PROT_READ | PROT_WRITE));
    ASSERT_TRUE(region.Shared());
    EXPECT_TRUE(region.MoveToSharedMemory(PROT_READ | PROT_WRITE));  // once is enough
    EXPECT_EQ(bytes[1], 0x11);
    EXPECT_EQ(bytes[kPageSize + 7], 0);
    EXPECT_EQ(bytes[2 * kPageSize + 1], 0x5A);
    EXPECT_TRUE(DropPages(kBase, kPages * kPageSize));
    EXPECT_EQ(bytes[2 * kPageSize + 1], 0x5A);

    ASSERT_EQ(mprotect(Phys<void>(kBase), kPages * kPageSize, PROT_NONE), 0);
    volatile uint8_t* alias = AlwaysOpenAlias(kBase + 2 * kPageSize, 2);
    ASSERT_NE(alias, nullptr);
    EXPECT_EQ(alias[1], 0x5A);
    alias[0] = 0xA5;
    ASSERT_EQ(mprotect(Phys<void>(kBase), kPages * kPageSize, PROT_READ | PROT_WRITE), 0);
    EXPECT_EQ(bytes[2 * kPageSize], 0xA5);

    // Only ranges wholly inside the region.
    EXPECT_EQ(AlwaysOpenAlias(kBase + (kPages - 1) * kPageSize, kPageSize + 1), nullptr);
    EXPECT_EQ(AlwaysOpenAlias(kBase - 1, 2), nullptr);
    EXPECT_FALSE(DropPages(kBase, (kPages + 1) * kPageSize));
  }
  // Gone with the region.
  EXPECT_EQ(AlwaysOpenAlias(kBase, 1), nullptr);
  EXPECT_FALSE(DropPages(kBase, kPageSize));
}

// A page the region's own protection closes cannot be read into the file: the region stays as it was.
TEST(PhysicalMemoryTest, RegionWithAClosedPageStaysPrivate) {
  MappedRegion region(kBase, kPages * kPageSize, PROT_READ | PROT_WRITE);
  Phys<volatile uint8_t>(kBase)[3 * kPageSize] = 0x5A;
  ASSERT_EQ(mprotect(Phys<void>(kBase + 3 * kPageSize), kPageSize, PROT_NONE), 0);
  EXPECT_FALSE(region.MoveToSharedMemory(PROT_READ | PROT_WRITE));
  EXPECT_FALSE(region.Shared());
  ASSERT_EQ(mprotect(Phys<void>(kBase + 3 * kPageSize), kPageSize, PROT_READ | PROT_WRITE), 0);
  EXPECT_EQ(Phys<volatile uint8_t>(kBase)[3 * kPageSize], 0x5A);
}

// The read aliases: a page of its own where one was given, else the range's common page; none across a page,
// outside the range, or (once more pages were given than the table holds) for a page without one of its own.
TEST(PhysicalMemoryTest, ReadAliasesGiveAPagesOwnBytesElseTheCommonPage) {
  static uint8_t common[kPageSize], own[kPageSize];
  common[8] = 0xC0;
  own[8] = 0x0E;
  constexpr uint64_t kRange = 0x50000000;
  s3sim::SetReadAliasRange(kRange, 128 * kPageSize, common);
  s3sim::SetPageReadAlias(kRange + 3 * kPageSize, own);
  EXPECT_EQ(s3sim::ReadAlias(kRange + 8, 1), common + 8);
  EXPECT_EQ(s3sim::ReadAlias(kRange + 3 * kPageSize + 8, 4), own + 8);
  EXPECT_EQ(s3sim::ReadAlias(kRange + kPageSize - 2, 4), nullptr);
  EXPECT_EQ(s3sim::ReadAlias(kRange + 128 * kPageSize, 1), nullptr);
  EXPECT_EQ(s3sim::ReadAlias(kRange - 1, 1), nullptr);
  s3sim::ClearPageReadAlias(kRange + 3 * kPageSize);
  EXPECT_EQ(s3sim::ReadAlias(kRange + 3 * kPageSize + 8, 1), common + 8);
  for (uint64_t i = 0; i <= s3sim::kMaxPageReadAliases; ++i) s3sim::SetPageReadAlias(kRange + i * kPageSize, own);
  EXPECT_EQ(s3sim::ReadAlias(kRange + 8, 1), own + 8);
  for (uint64_t page : {s3sim::kMaxPageReadAliases, uint64_t{100}}) {
    EXPECT_EQ(s3sim::ReadAlias(kRange + page * kPageSize, 1), nullptr)
        << "page " << page << ": past the table's end no page without its own alias reads as the common page";
  }
  s3sim::SetReadAliasRange(0, 0, nullptr);
  EXPECT_EQ(s3sim::ReadAlias(kRange + 3 * kPageSize + 8, 1), nullptr);
}

}  // namespace
