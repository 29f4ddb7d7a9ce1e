// SPDX-License-Identifier: BSD-2-Clause
// Whole boot and S3 cycles with the driver as built: devices configured by firmware and later by the
// operating system, save requests in every phase of the boot script, two suspends with a power loss
// each, and the restore report after each resume. One body over image, controller mode and save type.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "tests/TestPlatform.h"

namespace {

using cycletest::CycleResult;
using cycletest::SataPlatform;
using s3sim::GuardPolicy;
using s3sim::ImageKind;
using s3sim::Platform;

enum class Mode { kAhci, kIde };

using CycleParam = std::tuple<ImageKind, Mode, uint8_t>;

const SataPlatform& SetupFor(Mode mode) {
  return mode == Mode::kAhci ? cycletest::AhciPlatform() : cycletest::IdePlatform();
}

std::string CycleName(const testing::TestParamInfo<CycleParam>& info) {
  const auto& [image, mode, save_type] = info.param;
  return std::string(s3sim::ImageKindName(image)) + "_" + SetupFor(mode).name + "_SaveType" +
         std::to_string(save_type);
}
// Listed as "host, Ahci, save type 1": the save type is a number, not a character.
void PrintTo(const CycleParam& param, std::ostream* os) {
  const auto& [image, mode, save_type] = param;
  *os << s3sim::ImageKindName(image) << ", " << SetupFor(mode).name << ", save type " << unsigned{save_type};
}

class S3CycleTest : public cycletest::PlatformTest<CycleParam> {};

// Boot: a request at boot time, one between the two locks (refused: the table is closed and its SMM
// copy not yet in use), one after SMM ready-to-lock, one by the operating system after exit boot
// services. The first resume replays the three accepted requests in order and brings every recorded
// register back; the report names the registers no walk records. After the resume the operating system
// reconfigures and asks again: that first record rewinds the table to the boot-time script, so the
// second resume replays the two boot-time requests unchanged and the new one where the dropped
// runtime request stood, even after the operating system has overwritten the table in memory.
TEST_P(S3CycleTest, EveryRecordedRegisterSurvivesEachSuspend) {
  const auto& [image, mode, save_type] = GetParam();
  const SataPlatform& setup = SetupFor(mode);
  // Memory-write records need the guard's range check to pass for the window; the configuration-write
  // path runs with the platform's real guard.
  s3sim::PlatformOptions options;
  options.guard.policy = save_type == cycletest::kSaveTypeMemory ? GuardPolicy::kAcceptAll : GuardPolicy::kStrict;
  Platform& platform = MakePlatform(options);
  cycletest::AttachAndConfigure(platform, setup);
  ASSERT_EQ(platform.LoadModule(image), EFI_SUCCESS);
  const s3sim::SataCommand command = setup.Command(save_type);
  const size_t per_request = setup.RecordsPerRequest();
  const SataPlatform* const three_requests[] = {&setup, &setup, &setup};

  EXPECT_EQ(Send(command), EFI_SUCCESS);
  platform.EndOfDxe();
  platform.DxeSmmReadyToLock();
  EXPECT_EQ(Send(command), EFI_OUT_OF_RESOURCES);
  platform.SmmReadyToLock();
  EXPECT_EQ(Send(command), EFI_SUCCESS);
  platform.ExitBootServices();
  cycletest::OsConfigure(platform, setup.os_boot);
  EXPECT_EQ(Send(command), EFI_SUCCESS);

  const CycleResult first = cycletest::SuspendAndResume(platform);
  ASSERT_TRUE(first.resume.ok()) << *first.resume.error;
  EXPECT_TRUE(cycletest::ReplayedInRequestOrder(first.resume.replayed, three_requests, save_type));
  EXPECT_TRUE(first.restore.AllRecordedRestored()) << s3sim::FormatRestoreReport(first.restore);
  EXPECT_GT(cycletest::RecordedRegisters(first.restore), 0u);
  EXPECT_EQ(cycletest::RecordedLostAtPowerLoss(first), cycletest::RecordedRegisters(first.restore));
  EXPECT_TRUE(first.restore.unknown_targets.empty());
  EXPECT_EQ(cycletest::NamedNotPreserved(first.restore), setup.not_preserved)
      << "not preserved:\n" << cycletest::LocationNames(cycletest::NamedNotPreserved(first.restore));
  platform.EndOfS3Resume();

  cycletest::OsConfigure(platform, setup.os_resume);
  EXPECT_EQ(Send(command), EFI_SUCCESS);
  // The table in reserved memory is open to the operating system; the resume works from its SMRAM copy.
  const std::optional<s3sim::LockBoxRecordView> table = cycletest::FindLockBox(platform, gBootScriptTableLockBoxGuid);
  ASSERT_TRUE(table.has_value());
  platform.OsWrite(table->buffer, std::vector<uint8_t>(table->length, 0xCC));

  const CycleResult second = cycletest::SuspendAndResume(platform);
  ASSERT_TRUE(second.resume.ok()) << *second.resume.error;
  EXPECT_TRUE(cycletest::ReplayedInRequestOrder(second.resume.replayed, three_requests, save_type));
  EXPECT_TRUE(second.restore.AllRecordedRestored()) << s3sim::FormatRestoreReport(second.restore);
  EXPECT_EQ(cycletest::RecordedLostAtPowerLoss(second), cycletest::RecordedRegisters(second.restore));
  ASSERT_EQ(first.resume.replayed.size(), 3 * per_request);
  ASSERT_EQ(second.resume.replayed.size(), 3 * per_request);
  const std::vector<s3sim::BootScriptRecord> first_replayed = first.resume.replayed.Records();
  const std::vector<s3sim::BootScriptRecord> second_replayed = second.resume.replayed.Records();
  const std::span<const s3sim::BootScriptRecord> boot_time_first(first_replayed.data(), 2 * per_request);
  const std::span<const s3sim::BootScriptRecord> boot_time_second(second_replayed.data(), 2 * per_request);
  EXPECT_EQ(cycletest::Keys(boot_time_second), cycletest::Keys(boot_time_first));
  EXPECT_EQ(second.resume.replayed[2 * per_request].offset, first.resume.replayed[2 * per_request].offset);
  platform.EndOfS3Resume();
}

INSTANTIATE_TEST_SUITE_P(Cycles, S3CycleTest,
                         testing::Combine(testing::Values(ImageKind::kHost, ImageKind::kEfi),
                                          testing::Values(Mode::kAhci, Mode::kIde),
                                          testing::Values(cycletest::kSaveTypePciConfig, cycletest::kSaveTypeMemory)),
                         CycleName);

}  // namespace
