// SPDX-License-Identifier: BSD-2-Clause
// Each image's library chains are built from the libraries it links: a module that links the LockBox
// store and no boot-script library runs the store's initialiser and no boot-script initialiser, and the
// driver loaded beside it still runs its own whole chain.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "sim/Platform.h"
#include "tests/DriverTestSupport.h"
#include "tests/modules/ProbeClient.h"
#include "tests/modules/StoreOnlyModule.h"

namespace {

using s3sim::ImageKind;
using s3sim_test::kBootTimePrivateDataToken;
using s3sim_test::kSmmPrivateDataToken;

std::string StoreOnlyModulePath(ImageKind kind) {
  return kind == ImageKind::kHost ? STORE_ONLY_MODULE_HOST_PATH : STORE_ONLY_MODULE_EFI_PATH;
}

class LibraryChainsTest : public testing::TestWithParam<ImageKind> {};

TEST_P(LibraryChainsTest, AModuleRunsTheInitialisersOfTheLibrariesItLinksAndNoOthers) {
  s3sim::Platform platform;
  ASSERT_EQ(platform.LoadModuleFile(GetParam(), StoreOnlyModulePath(GetParam())), EFI_SUCCESS);

  // The store's initialiser ran: the entry's LockBox is in the shared queue, its bytes in its SMRAM copy.
  const auto lockbox = s3sim_test::FindLockBox(platform, gStoreOnlyModuleLockBoxGuid);
  ASSERT_TRUE(lockbox.has_value());
  ASSERT_EQ(lockbox->length, sizeof(uint64_t));
  uint64_t copied = 0;
  std::memcpy(&copied, reinterpret_cast<const void*>(lockbox->smram_copy), sizeof(copied));
  EXPECT_EQ(copied, STORE_ONLY_MODULE_DATA);
  // No boot-script initialiser ran: neither private-data instance exists, no reserved page was taken.
  EXPECT_EQ(platform.PcdGet(kBootTimePrivateDataToken), 0u);
  EXPECT_EQ(platform.PcdGet(kSmmPrivateDataToken), 0u);
  EXPECT_TRUE(platform.ModulePages(s3sim::AllocationKind::kBootPages).empty());

  // The driver links the boot-script library and creates both instances when it loads.
  ASSERT_EQ(platform.LoadModule(GetParam()), EFI_SUCCESS);
  EXPECT_NE(platform.PcdGet(kBootTimePrivateDataToken), 0u);
  EXPECT_NE(platform.PcdGet(kSmmPrivateDataToken), 0u);
  EXPECT_TRUE(platform.Violations().empty()) << testing::PrintToString(platform.Violations());
}

INSTANTIATE_TEST_SUITE_P(Images, LibraryChainsTest, testing::ValuesIn(drivertest::kBothImages), drivertest::ImageName);

}  // namespace
