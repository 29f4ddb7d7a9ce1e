// SPDX-License-Identifier: BSD-2-Clause
// A host module and SataS3Save.efi, built by two compilers, in one platform: they share the boot-script
// private data behind the two build settings, the table and the LockBox queue, and one resume replays
// what each of them recorded. Run in both load orders, so each build once owns the shared structures
// (the instances, the published LockBox context, the table's LockBox record) and once works on the
// other's.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tests/TestPlatform.h"

namespace {

using cycletest::CycleResult;
using cycletest::SataPlatform;
using s3sim::ImageKind;
using s3sim::Platform;

size_t LockBoxContextEntries(Platform& platform) {
  s3sim::SmramDebugView view(platform);
  const EFI_SMM_SYSTEM_TABLE2* smst = platform.Smst();
  size_t entries = 0;
  for (UINTN i = 0; i < smst->NumberOfTableEntries; ++i) {
    entries += std::memcmp(&smst->SmmConfigurationTable[i].VendorGuid, &gEfiSmmLockBoxCommunicationGuid,
                           sizeof(EFI_GUID)) == 0;
  }
  return entries;
}

std::string FirstLoaded(const testing::TestParamInfo<ImageKind>& info) {
  return std::string(s3sim::ImageKindName(info.param)) + "First";
}

class MixedModulesTest : public cycletest::PlatformTest<ImageKind> {};

// Both platforms in one machine. The first module records the AHCI controller and its bridge at boot
// time, then gives up its handler ("UREG") so that the second module, loaded next, is the only one to
// answer: it records the IDE controller at boot time, after the lock and at runtime. Each resume replays
// the first module's records and then the second's, and restores both controllers.
TEST_P(MixedModulesTest, OneResumeReplaysTheRecordsOfBothBuilds) {
  const ImageKind first_image = GetParam();
  const ImageKind second_image = first_image == ImageKind::kHost ? ImageKind::kEfi : ImageKind::kHost;
  const SataPlatform& ahci = cycletest::AhciPlatform();
  const SataPlatform& ide = cycletest::IdePlatform();
  Platform& platform = MakePlatform();
  cycletest::AttachAndConfigure(platform, ahci);
  cycletest::AttachAndConfigure(platform, ide);

  ASSERT_EQ(platform.LoadModule(first_image), EFI_SUCCESS);
  EXPECT_EQ(Send(ahci.Command(cycletest::kSaveTypePciConfig)), EFI_SUCCESS);
  s3sim::SataCommand unregister;
  unregister.signature = s3sim::kSignatureUreg;
  EXPECT_EQ(Send(unregister), EFI_SUCCESS);
  ASSERT_EQ(platform.SmiHandlerCount(gSataS3SaveSmiHandlerGuid), 0u);

  ASSERT_EQ(platform.LoadModule(second_image), EFI_SUCCESS);
  const s3sim::SataCommand ide_command = ide.Command(cycletest::kSaveTypePciConfig);
  EXPECT_EQ(Send(ide_command), EFI_SUCCESS);
  platform.EndOfDxe();
  platform.DxeSmmReadyToLock();
  platform.SmmReadyToLock();
  EXPECT_EQ(Send(ide_command), EFI_SUCCESS);
  platform.ExitBootServices();
  cycletest::OsConfigure(platform, ide.os_boot);
  EXPECT_EQ(Send(ide_command), EFI_SUCCESS);
  // The second module found the first one's context and published none of its own.
  EXPECT_EQ(LockBoxContextEntries(platform), 1u);

  const SataPlatform* const in_order[] = {&ahci, &ide, &ide, &ide};
  const CycleResult first = cycletest::SuspendAndResume(platform);
  ASSERT_TRUE(first.resume.ok()) << *first.resume.error;
  EXPECT_TRUE(cycletest::ReplayedInRequestOrder(first.resume.replayed, in_order, cycletest::kSaveTypePciConfig));
  EXPECT_TRUE(first.restore.AllRecordedRestored()) << s3sim::FormatRestoreReport(first.restore);
  EXPECT_EQ(cycletest::RecordedLostAtPowerLoss(first), cycletest::RecordedRegisters(first.restore));
  for (const cycletest::PciLocation at : {cycletest::kRootPortBridge, cycletest::kAhciController,
                                          cycletest::kIdeController}) {
    const s3sim::DeviceRestoreReport* device = first.restore.Find(at);
    ASSERT_NE(device, nullptr) << at.ToString();
    EXPECT_FALSE(device->recorded.empty()) << at.ToString();
  }
  platform.EndOfS3Resume();

  // After the resume the second module's first record rewinds the table the first module created to the
  // boot-time script the first module saved.
  cycletest::OsConfigure(platform, ide.os_resume);
  EXPECT_EQ(Send(ide_command), EFI_SUCCESS);
  const CycleResult second = cycletest::SuspendAndResume(platform);
  ASSERT_TRUE(second.resume.ok()) << *second.resume.error;
  EXPECT_TRUE(cycletest::ReplayedInRequestOrder(second.resume.replayed, in_order, cycletest::kSaveTypePciConfig));
  EXPECT_TRUE(second.restore.AllRecordedRestored()) << s3sim::FormatRestoreReport(second.restore);
  const size_t boot_time_records = ahci.RecordsPerRequest() + 2 * ide.RecordsPerRequest();
  ASSERT_GE(first.resume.replayed.size(), boot_time_records);
  ASSERT_GE(second.resume.replayed.size(), boot_time_records);
  const std::vector<s3sim::BootScriptRecord> first_replayed = first.resume.replayed.Records();
  const std::vector<s3sim::BootScriptRecord> second_replayed = second.resume.replayed.Records();
  EXPECT_EQ(cycletest::Keys({second_replayed.data(), boot_time_records}),
            cycletest::Keys({first_replayed.data(), boot_time_records}));
  platform.EndOfS3Resume();
}

INSTANTIATE_TEST_SUITE_P(LoadOrders, MixedModulesTest, testing::Values(ImageKind::kHost, ImageKind::kEfi),
                         FirstLoaded);

}  // namespace
