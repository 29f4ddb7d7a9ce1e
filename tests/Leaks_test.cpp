// SPDX-License-Identifier: BSD-2-Clause
// A module whose entry fails is torn down and must give back every page and pool block it took while its
// entry ran: the platform checks it after every failed entry, and a module that keeps something is a
// violation naming what it kept and where. The probe module's entry fails after its libraries set up
// (the boot-time instance's page, the SMM instance and the SMRAM snapshot in SMM pool); services that
// swallow a free play a tear-down that forgets one.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "sim/Platform.h"
#include "tests/modules/ProbeClient.h"

namespace {

struct Swallow {
  static EFI_STATUS EFIAPI FreePages(EFI_PHYSICAL_ADDRESS, UINTN) { return EFI_SUCCESS; }
  static EFI_STATUS EFIAPI SmmFreePool(VOID*) { return EFI_SUCCESS; }
};

class FailedEntryLeakTest : public testing::TestWithParam<s3sim::ImageKind> {};

TEST_P(FailedEntryLeakTest, EverythingTakenIsGivenBack) {
  struct Case {
    const char* name;
    bool swallow_free_pages;
    bool swallow_smm_free_pool;
    const char* kept;  // what the violation names; nullptr: nothing kept
  };
  const Case cases[] = {
      {"a tear-down that frees everything", false, false, nullptr},
      {"the boot-time instance's page never freed", true, false, "kept 1 boot-services page at "},
      {"SMM pool never freed", false, true, "kept an SMM pool block at "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    s3sim::Platform platform;
    EFI_SMM_SYSTEM_TABLE2* smst = platform.Smst();
    static uint64_t marker = 0;
    {
      s3sim::SmramDebugView view(platform);  // the configuration table lies in SMRAM
      smst->SmmInstallConfigurationTable(smst, &kLockBoxProbeFailLoadGuid, &marker, sizeof(marker));
    }
    if (c.swallow_free_pages) platform.SystemTable()->BootServices->FreePages = &Swallow::FreePages;
    if (c.swallow_smm_free_pool) smst->SmmFreePool = &Swallow::SmmFreePool;
    EXPECT_EQ(platform.LoadModuleFile(GetParam(), s3sim_test::ProbePath(GetParam())), EFI_UNSUPPORTED);
    if (c.kept == nullptr) {
      EXPECT_TRUE(platform.Violations().empty()) << testing::PrintToString(platform.Violations());
      continue;
    }
    ASSERT_FALSE(platform.Violations().empty());
    for (const std::string& violation : platform.Violations()) {
      EXPECT_NE(violation.find("failed its entry (0x8000000000000003)"), std::string::npos) << violation;
      EXPECT_NE(violation.find(c.kept), std::string::npos) << violation;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(BothImages, FailedEntryLeakTest, testing::Values(s3sim::ImageKind::kHost, s3sim::ImageKind::kEfi),
                         [](const testing::TestParamInfo<s3sim::ImageKind>& info) {
                           return std::string(s3sim::ImageKindName(info.param));
                         });

}  // namespace
