// SPDX-License-Identifier: BSD-2-Clause
// The SMM access protocol's SMRAM map as a substitute can answer it: ranges of its own beside the SMRAM
// region, and a map that names more descriptors the second time it is asked than the first. A module
// sizes its snapshot block by the first answer; under AddressSanitizer every pool block is followed by
// a poisoned redzone, so a module that counted the block by the second answer and read past it fails.
#include <gtest/gtest.h>

#include <vector>

#include "sim/Platform.h"
#include "sim/memory/PhysicalMemory.h"
#include "tests/DriverTestSupport.h"

namespace {

using s3sim::SmramMapConfig;

EFI_SMM_ACCESS2_PROTOCOL* SmmAccess(s3sim::Platform& platform) {
  VOID* interface = nullptr;
  EXPECT_EQ(platform.SystemTable()->BootServices->LocateProtocol(&gEfiSmmAccess2ProtocolGuid, nullptr, &interface),
            EFI_SUCCESS);
  return static_cast<EFI_SMM_ACCESS2_PROTOCOL*>(interface);
}

// The first answer sizes the map; from the second on it is larger by the growth, and a buffer of the first
// size gets the descriptors it holds whole, the larger size and EFI_BUFFER_TOO_SMALL.
TEST(SmramMapTest, SubstituteMapNamesItsRangesAndGrowsAfterTheFirstAnswer) {
  s3sim::PlatformOptions options;
  options.smram_map.extra_ranges = {{0x12345678, 0x1001}};
  options.smram_map.grows_by = 2;
  s3sim::Platform platform(options);
  EFI_SMM_ACCESS2_PROTOCOL* access = SmmAccess(platform);
  ASSERT_NE(access, nullptr);
  UINTN size = 0;
  EXPECT_EQ(access->GetCapabilities(access, &size, nullptr), EFI_BUFFER_TOO_SMALL);
  ASSERT_EQ(size, 2 * sizeof(EFI_SMRAM_DESCRIPTOR));
  std::vector<EFI_SMRAM_DESCRIPTOR> map(5);
  EXPECT_EQ(access->GetCapabilities(access, &size, map.data()), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 4 * sizeof(EFI_SMRAM_DESCRIPTOR));
  EXPECT_EQ(map[0].CpuStart, s3sim::kSmramBase);
  EXPECT_EQ(map[0].PhysicalSize, s3sim::kSmramSize);
  EXPECT_EQ(map[1].CpuStart, 0x12345678u);
  EXPECT_EQ(map[1].PhysicalSize, 0x1001u);
  EXPECT_EQ(map[2].PhysicalSize, 0u) << "written past the room the caller gave";
  EXPECT_EQ(access->GetCapabilities(access, &size, map.data()), EFI_SUCCESS);
  EXPECT_EQ(map[3].CpuStart, 0x12345678u);
}

class SmramMapDriverTest : public drivertest::DriverTest {};

// A map larger at the second answer: the driver loads, records and keeps to the block it sized by the
// first answer, in every phase that consults its snapshot (the boot-time table, the lock, a request after
// it).
TEST_P(SmramMapDriverTest, MapLargerAtTheSecondAnswerIsReadOnlyAsFarAsTheBlock) {
  for (const unsigned growth : {1u, 3u}) {
    SCOPED_TRACE(growth);
    s3sim::PlatformOptions options;
    options.smram_map.grows_by = growth;
    s3sim::Platform& platform = LoadedPlatform(options);
    const s3sim::SataCommand command =
        drivertest::MakeCommand(s3sim::kSignatureAhci, drivertest::kBridge, drivertest::kController);
    EXPECT_EQ(platform.SendCommand(command).status, EFI_SUCCESS);
    platform.EndOfDxe();
    platform.DxeSmmReadyToLock();
    platform.SmmReadyToLock();
    EXPECT_EQ(platform.SendCommand(command).status, EFI_SUCCESS);
  }
}

INSTANTIATE_TEST_SUITE_P(BothImages, SmramMapDriverTest, testing::ValuesIn(drivertest::kBothImages),
                         drivertest::ImageName);

}  // namespace
