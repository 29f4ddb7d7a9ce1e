// SPDX-License-Identifier: BSD-2-Clause
// The boot-script library shared by several modules: the shared instances, who registers their events,
// private instances without the PCD protocol, and what a failed module frees. Both images.
#include "tests/BootScriptTestSupport.h"

namespace boot_script_test {
namespace {

class BootScriptModulesTest : public BootScriptTest {};

// A second module finds both build settings set: it creates neither instance, and its records go into
// the same table as the first module's, before and after the lock.
TEST_P(BootScriptModulesTest, SecondModuleUsesTheSharedInstances) {
  const uint64_t boot_time = platform_->PcdGet(kBootTimePrivateDataToken);
  const uint64_t smm = platform_->PcdGet(kSmmPrivateDataToken);
  ASSERT_NE(boot_time, 0u);
  ASSERT_NE(smm, 0u);
  EXPECT_FALSE(platform_->InsideSmram(boot_time, 24));
  EXPECT_TRUE(platform_->InsideSmram(smm, 24));

  uint64_t boot_pages = platform_->AllocationCount(AllocationKind::kBootPages);
  Probe second = LoadProbe(*platform_, GetParam(), 1);
  EXPECT_EQ(platform_->PcdGet(kBootTimePrivateDataToken), boot_time);
  EXPECT_EQ(platform_->PcdGet(kSmmPrivateDataToken), smm);
  // The second load's only boot-service pages are the probe's own scratch area.
  EXPECT_EQ(platform_->AllocationCount(AllocationKind::kBootPages), boot_pages + 1);

  ASSERT_EQ(Record(2), EFI_SUCCESS);
  ASSERT_EQ(Record(2, &second), EFI_SUCCESS);
  EXPECT_EQ(BootTime().table_length, kHeaderLength + 2 * 23);
  Lock();
  ASSERT_EQ(Record(0, &second), EFI_SUCCESS);
  ExpectTableMatchesLockBox();
  ASSERT_EQ(Record(1), EFI_SUCCESS);
  ExpectTableMatchesLockBox();
  EXPECT_EQ(Smm().table_length, kHeaderLength + 2 * 23 + 20 + 21);
  EXPECT_EQ(platform_->ReadLockBoxes().lockboxes.size(), 2u) << "the table and its address, saved once";
}

// The module that creates an instance registers for the events that instance needs; a module that finds
// both build settings set registers for SMM ready-to-lock only, with no DXE event. (The LockBox store
// registers its three notifications first in every module.)
TEST_P(BootScriptModulesTest, OnlyTheCreatingModuleRegistersTheInstancesEvents) {
  probe_.reset();
  platform_.reset();
  platform_ = std::make_unique<Platform>();
  const std::vector<std::string> store = {"smm-ready-to-lock", "end-of-dxe", "end-of-s3-resume"};
  struct Load {
    const char* name;
    size_t events;
    std::vector<std::string> boot_notifies;
    std::vector<std::string> library_smm_notifies;
  };
  for (const Load& load : {Load{"first module", 1, {"dxe-smm-ready-to-lock"},
                                {"exit-boot-services", "legacy-boot", "smm-ready-to-lock"}},
                           Load{"second module", 0, {}, {"smm-ready-to-lock"}}}) {
    SCOPED_TRACE(load.name);
    NotificationSpy spy(*platform_);
    LoadProbe(*platform_, GetParam(), load.events == 1 ? 0 : 1);
    EXPECT_EQ(spy.events, load.events);
    EXPECT_EQ(Names(spy.boot_notifies), load.boot_notifies);
    std::vector<std::string> smm = store;
    smm.insert(smm.end(), load.library_smm_notifies.begin(), load.library_smm_notifies.end());
    EXPECT_EQ(Names(spy.smm_notifies), smm);
  }
}

// Without the PCD protocol every module keeps private instances; records still work in every phase.
TEST_P(BootScriptModulesTest, WithoutThePcdProtocolTheModuleKeepsPrivateInstances) {
  PlatformOptions options;
  options.pcd = false;
  Boot(options);
  EXPECT_EQ(Record(0), EFI_SUCCESS);
  Lock();
  EXPECT_EQ(Record(0), EFI_SUCCESS);
  platform_->ExitBootServices();
  EXPECT_EQ(Record(0), EFI_SUCCESS);
  EXPECT_NE(FindLockBox(*platform_, gBootScriptTableLockBoxGuid), std::nullopt);
}

// A module whose entry fails frees the instances it created and puts their build settings back to 0; a
// failing module that created nothing leaves the shared instances alone.
TEST_P(BootScriptModulesTest, FailedModuleFreesOnlyTheInstancesItCreated) {
  EFI_SMM_SYSTEM_TABLE2* smst = platform_->Smst();
  static uint64_t marker = 0;
  const uint64_t boot_time = platform_->PcdGet(kBootTimePrivateDataToken);
  const uint64_t smm = platform_->PcdGet(kSmmPrivateDataToken);
  ASSERT_EQ(Record(0), EFI_SUCCESS);
  smst->SmmInstallConfigurationTable(smst, &kLockBoxProbeFailLoadGuid, &marker, 8);
  EXPECT_EQ(platform_->LoadModuleFile(GetParam(), s3sim_test::ProbePath(GetParam())), EFI_UNSUPPORTED);
  EXPECT_EQ(platform_->PcdGet(kBootTimePrivateDataToken), boot_time);
  EXPECT_EQ(platform_->PcdGet(kSmmPrivateDataToken), smm);
  EXPECT_EQ(Record(0), EFI_SUCCESS);

  probe_.reset();
  platform_.reset();
  platform_ = std::make_unique<Platform>();
  smst = platform_->Smst();
  smst->SmmInstallConfigurationTable(smst, &kLockBoxProbeFailLoadGuid, &marker, 8);
  EXPECT_EQ(platform_->LoadModuleFile(GetParam(), s3sim_test::ProbePath(GetParam())), EFI_UNSUPPORTED);
  EXPECT_EQ(platform_->PcdGet(kBootTimePrivateDataToken), 0u);
  EXPECT_EQ(platform_->PcdGet(kSmmPrivateDataToken), 0u);

  // The next module starts afresh, and the phases run without reaching the failed one's handlers.
  smst->SmmInstallConfigurationTable(smst, &kLockBoxProbeFailLoadGuid, nullptr, 0);
  probe_ = std::make_unique<Probe>(LoadProbe(*platform_, GetParam(), 0));
  EXPECT_NE(platform_->PcdGet(kBootTimePrivateDataToken), 0u);
  EXPECT_EQ(Record(0), EFI_SUCCESS);
  Lock();
  EXPECT_EQ(Record(0), EFI_SUCCESS);
  platform_->ExitBootServices();
  ExpectTableMatchesLockBox();
}

INSTANTIATE_TEST_SUITE_P(BothImages, BootScriptModulesTest, ::testing::Values(ImageKind::kHost, ImageKind::kEfi),
                         [](const auto& info) { return std::string(s3sim::ImageKindName(info.param)); });

}  // namespace
}  // namespace boot_script_test
