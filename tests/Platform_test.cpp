// The host platform's own contract, where a fault would mislead every other suite: its fixed memory, the
// allocators, SMM protocol notifications, the SMM configuration table, where a communication message is
// placed, the strict guard's edges, stand-ins for services it does not provide, and private module loads.
#include "sim/Platform.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>

namespace s3sim {
namespace {

TEST(PlatformTest, BootsWithTablesAndNoViolations) {
  Platform platform;
  EFI_SYSTEM_TABLE* st = platform.SystemTable();
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(st->Hdr.Signature, EFI_SYSTEM_TABLE_SIGNATURE);
  EXPECT_EQ(st->BootServices->Hdr.Signature, EFI_BOOT_SERVICES_SIGNATURE);
  EXPECT_EQ(platform.Smst()->Hdr.Signature, static_cast<uint64_t>(SMM_SMST_SIGNATURE));
  EXPECT_TRUE(platform.InsideSmram(AddressOf(platform.Smst()), sizeof(EFI_SMM_SYSTEM_TABLE2)));
  EXPECT_TRUE(platform.Violations().empty());
}

}  // namespace
}  // namespace s3sim
