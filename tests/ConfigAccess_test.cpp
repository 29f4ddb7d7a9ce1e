// SPDX-License-Identifier: BSD-2-Clause
// The platform judges every configuration access as memory-mapped configuration takes it: one access of
// 1, 2 or 4 bytes, naturally aligned, within one dword. The rule on its own at the edge of each width,
// then the platform applying it to what SMM code reads through the window and to what the resume path
// writes for a record, each access that breaks it a violation naming the access.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "sim/Platform.h"
#include "sim/memory/PhysicalMemory.h"
#include "sim/memory/Violations.h"
#include "sim/pci/PciConfigSpace.h"
#include "tests/ProbeTest.h"

namespace {

using s3sim::CheckConfigAccess;
using s3sim::ConfigAccess;
using s3sim::PciConfigSpace;
using s3sim::PciLocation;

constexpr PciLocation kController{0, 0x1F, 2};

uint64_t WindowAddress(PciLocation at, uint32_t offset) {
  return s3sim::kPciExpressBase + PciConfigSpace::WindowAddress(at, offset);
}

// Each width at its last aligned offset in a dword and one byte past it, and the widths that are no
// configuration cycle at all. The offsets are those of the driver's registers where one stands there
// (0x92 and 0x4A are 16-bit, 0x74 16-bit, 0x24 32-bit, 0x04 the Command byte).
TEST(ConfigAccessRule, OneCycleOfOneTwoOrFourBytesNaturallyAligned) {
  struct Case {
    uint32_t offset;
    unsigned bytes;
    bool taken;
  };
  const Case cases[] = {
      {0x04, 1, true},  {0x07, 1, true},   // a byte anywhere
      {0x92, 2, true},  {0x93, 2, false},  // a word at an even offset only
      {0x4A, 2, true},  {0x4B, 2, false},  // 0x4B..0x4C would cross into the next dword
      {0x74, 2, true},  {0x76, 2, true},
      {0x24, 4, true},  {0x26, 4, false},  // a dword at a multiple of 4 only
      {0x92, 4, false}, {0x4A, 4, false},  // a 16-bit register read as a dword
      {0x00, 3, false}, {0x00, 8, false}, {0x00, 16, false}, {0x00, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(s3sim::HexString(c.offset) + " " + std::to_string(c.bytes));
    const std::optional<std::string> verdict =
        CheckConfigAccess({WindowAddress(kController, c.offset), c.bytes, false}, "the test");
    EXPECT_EQ(!verdict.has_value(), c.taken) << verdict.value_or("");
    if (verdict) {
      // The violation names the access: its width, kind, register, function and what made it.
      EXPECT_NE(verdict->find(std::to_string(c.bytes) + "-byte configuration read at register " +
                              s3sim::HexString(c.offset) + " of 00:1f.2"),
                std::string::npos)
          << *verdict;
      EXPECT_NE(verdict->find("by the test"), std::string::npos) << *verdict;
    }
  }
}

// SMM code that reads the window: a handler of the test's own, registered with the SMM core, reads one
// register with one instruction of the width asked.
struct WindowRead {
  uint64_t address = 0;
  unsigned bytes = 0;
};
WindowRead g_read;

EFI_STATUS EFIAPI ReadingHandler(EFI_HANDLE, CONST VOID*, VOID*, UINTN*) {
  const uint64_t at = g_read.address;
  switch (g_read.bytes) {
    case 1: (void)*reinterpret_cast<volatile uint8_t*>(at); break;
    case 2: (void)*reinterpret_cast<volatile uint16_t*>(at); break;
    case 4: (void)*reinterpret_cast<volatile uint32_t*>(at); break;
    default: (void)*reinterpret_cast<volatile uint64_t*>(at); break;
  }
  return EFI_SUCCESS;
}

constexpr EFI_GUID kReadingHandlerGuid = {0x1b0c6e2d, 0x55a1, 0x4f3e, {0x9d, 0x27, 0x61, 0x0a, 0x8c, 0x43, 0x7e, 0x15}};

TEST(ConfigAccessPlatform, SmmReadsThroughTheWindowAreJudged) {
  struct Case {
    uint32_t offset;
    unsigned bytes;
    bool violation;
  };
  const Case cases[] = {{0x92, 2, false}, {0x92, 4, true}, {0x4A, 4, true}, {0x24, 4, false},
                        {0x1D, 2, true},  {0x04, 1, false}, {0x20, 8, true}};
  // With the per-SMI counters on, their trap stays armed over the window and is the one read: the first
  // SMI arms it, the second finds it armed.
  for (const bool counted : {false, true}) {
  for (const Case& c : cases) {
    SCOPED_TRACE(s3sim::HexString(c.offset) + " " + std::to_string(c.bytes) + (counted ? " counted" : ""));
    s3sim::Platform platform;
    platform.EnableSmiCounters(counted);
    platform.Pci().Attach(kController, s3sim::PciDeviceKind::kIde);
    EFI_HANDLE dispatch = nullptr;
    ASSERT_EQ(platform.Smst()->SmiHandlerRegister(&ReadingHandler, &kReadingHandlerGuid, &dispatch), EFI_SUCCESS);
    g_read = {WindowAddress(kController, c.offset), c.bytes};
    UINTN size = 0;
    const size_t smis = counted ? 2 : 1;
    for (size_t i = 0; i < smis; ++i) platform.CallHandlers(kReadingHandlerGuid, nullptr, &size);
    ASSERT_EQ(platform.Violations().size(), c.violation ? smis : 0u) << testing::PrintToString(platform.Violations());
    if (c.violation) {
      EXPECT_NE(platform.Violations()[0].find(std::to_string(c.bytes) + "-byte configuration read at register " +
                                              s3sim::HexString(c.offset) + " of 00:1f.2"),
                std::string::npos)
          << platform.Violations()[0];
    }
  }
  }
}

// Without the check (as a fuzz harness runs) the same read passes unseen.
TEST(ConfigAccessPlatform, TheCheckCanBeTurnedOff) {
  s3sim::PlatformOptions options;
  options.check_config_access = false;
  s3sim::Platform platform(options);
  EFI_HANDLE dispatch = nullptr;
  ASSERT_EQ(platform.Smst()->SmiHandlerRegister(&ReadingHandler, &kReadingHandlerGuid, &dispatch), EFI_SUCCESS);
  g_read = {WindowAddress(kController, 0x92), 4};
  UINTN size = 0;
  platform.CallHandlers(kReadingHandlerGuid, nullptr, &size);
  EXPECT_TRUE(platform.Violations().empty());
}

// The resume path replays each record as one configuration write of the record's width: a record no
// machine can replay as one cycle (a word at an odd register) is a violation at the replay.
class ConfigAccessReplayTest : public s3sim_test::ProbeTest {};

TEST_P(ConfigAccessReplayTest, ReplayedWritesAreJudged) {
  struct Case {
    uint8_t reg;
    uint32_t width;  // S3_BOOT_SCRIPT_LIB_WIDTH
    bool violation;
  };
  for (const Case& c : {Case{0x92, 1, false}, Case{0x93, 1, true}, Case{0x24, 2, false}, Case{0x26, 2, true}}) {
    SCOPED_TRACE(s3sim::HexString(c.reg) + " width " + std::to_string(c.width));
    Boot();
    platform_->Pci().Attach(kController, s3sim::PciDeviceKind::kIde);
    const uint64_t address = (uint64_t{kController.device} << 16) | (uint64_t{kController.function} << 8) | c.reg;
    ASSERT_EQ(probe_->PciCfgWrite(c.width, address, 0), EFI_SUCCESS);
    platform_->EndOfDxe();
    platform_->DxeSmmReadyToLock();
    platform_->SmmReadyToLock();
    platform_->S3Entry();
    platform_->PowerLoss();
    ASSERT_TRUE(platform_->S3Resume().ok());
    ASSERT_EQ(platform_->Violations().size(), c.violation ? 1u : 0u) << testing::PrintToString(platform_->Violations());
    if (c.violation) {
      EXPECT_NE(platform_->Violations()[0].find("resume path: a " + std::to_string(1u << c.width) +
                                                "-byte configuration write at register " + s3sim::HexString(c.reg)),
                std::string::npos)
          << platform_->Violations()[0];
      platform_.reset();  // the fixture's tear-down expects a clean log
    }
  }
}

INSTANTIATE_TEST_SUITE_P(BothImages, ConfigAccessReplayTest,
                         testing::Values(s3sim::ImageKind::kHost, s3sim::ImageKind::kEfi),
                         [](const testing::TestParamInfo<s3sim::ImageKind>& info) {
                           return std::string(s3sim::ImageKindName(info.param));
                         });

}  // namespace
