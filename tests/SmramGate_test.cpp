// SPDX-License-Identifier: BSD-2-Clause
// SMRAM closed as a machine closes it: after SMM ready-to-lock, code outside SMM that touches SMRAM (a
// module's DXE-phase event, a platform reader without a debug view) is reported as a platform violation
// and the run goes on; before the lock, and inside a debug view, the same access is allowed. Opening SMRAM
// again gives every page back the protection it had.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "DriverTestSupport.h"
#include "sim/memory/PhysicalMemory.h"
#include "sim/Platform.h"
#include "sim/memory/Violations.h"

namespace {

using drivertest::kBothImages;
using s3sim::ImageKind;
using s3sim::Platform;

// Whether text holds part, failing with both when it does not.
testing::AssertionResult Holds(const std::string& text, const std::string& part) {
  if (text.find(part) != std::string::npos) return testing::AssertionSuccess();
  return testing::AssertionFailure() << "\"" << text << "\" does not hold \"" << part << "\"";
}

class SmramGateTest : public testing::TestWithParam<ImageKind> {
 protected:
  void SetUp() override {
    platform_ = std::make_unique<Platform>();
    ASSERT_EQ(platform_->LoadModule(GetParam()), EFI_SUCCESS);
  }

  // A platform-side access to SMRAM: the SMM services table's header, as the platform built it.
  uint64_t ReadSmstSignature() const {
    return *s3sim::Phys<volatile uint64_t>(s3sim::AddressOf(platform_->Smst()));
  }

  std::unique_ptr<Platform> platform_;
};

// The lines of the process's mappings that lie in SMRAM or belong to a loaded host module.
std::vector<std::string> SmramMappings() {
  std::ifstream maps("/proc/self/maps");
  std::vector<std::string> lines;
  for (std::string line; std::getline(maps, line);) {
    const uint64_t start = std::stoull(line.substr(0, line.find('-')), nullptr, 16);
    const bool in_region = start >= s3sim::kSmramBase && start < s3sim::kSmramBase + s3sim::kSmramSize;
    if (in_region || line.find("s3sim-module-") != std::string::npos) lines.push_back(line);
  }
  return lines;
}

// Before the lock SMRAM is open to every reader; after it, only through a debug view.
TEST_P(SmramGateTest, PlatformReadOutsideSmmIsAViolationOnlyAfterTheLockAndWithoutAView) {
  platform_->EndOfDxe();
  platform_->DxeSmmReadyToLock();
  EXPECT_EQ(ReadSmstSignature(), SMM_SMST_SIGNATURE);
  EXPECT_TRUE(platform_->Violations().empty()) << testing::PrintToString(platform_->Violations());

  platform_->SmmReadyToLock();
  EXPECT_TRUE(platform_->SmramLocked());
  {
    s3sim::SmramDebugView view(*platform_);
    EXPECT_EQ(ReadSmstSignature(), SMM_SMST_SIGNATURE);
  }
  EXPECT_TRUE(platform_->Violations().empty()) << testing::PrintToString(platform_->Violations());

  EXPECT_EQ(ReadSmstSignature(), SMM_SMST_SIGNATURE);  // the access runs, and is reported
  ASSERT_EQ(platform_->Violations().size(), 1u);
  EXPECT_TRUE(Holds(platform_->Violations()[0], "code outside SMM read SMRAM at " +
                                                    s3sim::HexString(s3sim::AddressOf(platform_->Smst()))));

  // SMM code still reaches SMRAM after the lock, and closes it behind itself.
  const size_t reported = platform_->Violations().size();
  EXPECT_EQ(platform_->SendCommand(drivertest::MakeCommand(s3sim::kSignatureAhci, drivertest::kBridge,
                                                           drivertest::kController))
                .handlers_called,
            1u);
  EXPECT_EQ(platform_->Violations().size(), reported);
  ReadSmstSignature();
  EXPECT_EQ(platform_->Violations().size(), reported + 1);
}

// The module's DXE-phase event runs outside SMM, from its image in SMRAM: after SMM ready-to-lock that is
// a breach the platform names, with the image and offset of the code.
TEST_P(SmramGateTest, ModuleEventOutsideSmmAfterTheLockIsAViolation) {
  platform_->EndOfDxe();
  platform_->SmmReadyToLock();
  platform_->DxeSmmReadyToLock();
  ASSERT_FALSE(platform_->Violations().empty());
  const std::string& breach = platform_->Violations()[0];
  EXPECT_TRUE(Holds(breach, "code outside SMM ran code from SMRAM"));
  EXPECT_TRUE(Holds(breach, GetParam() == ImageKind::kHost ? "host module " : "PE32+ image at "));
  EXPECT_TRUE(Holds(breach, " at offset 0x"));
}

TEST_P(SmramGateTest, ModuleEventOutsideSmmBeforeTheLockIsAllowed) {
  platform_->EndOfDxe();
  platform_->DxeSmmReadyToLock();
  platform_->SmmReadyToLock();
  EXPECT_TRUE(platform_->Violations().empty()) << testing::PrintToString(platform_->Violations());
}

// Closed, nothing of SMRAM is accessible; opened again (by SMM code or a view), every page has the
// protection it had before the lock: an image's code stays read-execute, its headers read-only.
TEST_P(SmramGateTest, OpeningRestoresEveryPagesProtection) {
  const std::vector<std::string> before = SmramMappings();
  platform_->EndOfDxe();
  platform_->DxeSmmReadyToLock();
  platform_->SmmReadyToLock();
  for (const std::string& line : SmramMappings()) {
    EXPECT_EQ(line.substr(line.find(' ') + 1, 3), "---") << "SMRAM is not closed: " << line;
  }
  platform_->SendCommand(drivertest::MakeCommand(s3sim::kSignatureAhci, drivertest::kBridge, drivertest::kController));
  s3sim::SmramDebugView view(*platform_);
  EXPECT_EQ(SmramMappings(), before);
}

// The pages of [base, base + size) the page tables hold now (bit 63 of each page's /proc/self/pagemap entry).
size_t PresentPages(uint64_t base, uint64_t size) {
  const int fd = open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0) << "cannot open /proc/self/pagemap";
  std::vector<uint64_t> entries(size / s3sim::kPageSize);
  const ssize_t want = static_cast<ssize_t>(entries.size() * sizeof(uint64_t));
  const ssize_t got = fd < 0 ? -1 : pread(fd, entries.data(), static_cast<size_t>(want),
                                          static_cast<off_t>(base / s3sim::kPageSize * sizeof(uint64_t)));
  if (fd >= 0) close(fd);
  EXPECT_EQ(got, want) << "cannot read /proc/self/pagemap";
  size_t present = 0;
  for (uint64_t entry : entries) present += (entry >> 63) & 1;
  return present;
}

// SMRAM that holds much at the lock (here every page of it, as the benchmarks make it) holds none of its
// region's pages in the page tables while closed (they come back with their contents on the next touch),
// so that closing and opening it around every SMI costs what the SMI touched, however much SMRAM holds (a
// LockBox copy of a table of megabytes). Its image still runs, and its protections are its own.
TEST_P(SmramGateTest, ClosedSmramThatHoldsMuchLeavesNoPageOfItsRegionInThePageTables) {
  platform_.reset();
  platform_ = std::make_unique<Platform>();
  ASSERT_EQ(madvise(s3sim::Phys<void>(s3sim::kSmramBase), s3sim::kSmramSize, MADV_POPULATE_WRITE), 0);
  ASSERT_EQ(platform_->LoadModule(GetParam()), EFI_SUCCESS);
  platform_->EndOfDxe();
  platform_->DxeSmmReadyToLock();
  const std::vector<std::string> before = SmramMappings();
  EXPECT_EQ(PresentPages(s3sim::kSmramBase, s3sim::kSmramSize), s3sim::kSmramSize / s3sim::kPageSize);
  platform_->SmmReadyToLock();
  EXPECT_EQ(PresentPages(s3sim::kSmramBase, s3sim::kSmramSize), 0u);
  EXPECT_EQ(platform_->SendCommand(drivertest::MakeCommand(s3sim::kSignatureAhci, drivertest::kBridge,
                                                           drivertest::kController))
                .handlers_called,
            1u);
  EXPECT_EQ(PresentPages(s3sim::kSmramBase, s3sim::kSmramSize), 0u);
  s3sim::SmramDebugView view(*platform_);
  EXPECT_EQ(ReadSmstSignature(), SMM_SMST_SIGNATURE);
  std::vector<std::string> after = SmramMappings();
  ASSERT_EQ(after.size(), before.size());
  for (size_t i = 0; i < after.size(); ++i) {  // the same ranges and protections, the memory now shared
    EXPECT_EQ(after[i].substr(0, after[i].find(' ') + 4), before[i].substr(0, before[i].find(' ') + 4));
  }
  EXPECT_TRUE(platform_->Violations().empty()) << testing::PrintToString(platform_->Violations());
}

INSTANTIATE_TEST_SUITE_P(BothImages, SmramGateTest, testing::ValuesIn(kBothImages), drivertest::ImageName);

}  // namespace
