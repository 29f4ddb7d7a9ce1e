// The platform's per-SMI counters against what a request cannot avoid: an "AHCI" request after the lock
// reads 9 registers, makes 9 records and keeps the LockBox in step with 18 updates of 256 bytes (each
// record with the terminate record behind it, and the header's 4-byte length); a copy of the table would
// show as one more update of thousands of bytes.
#include <gtest/gtest.h>

#include <sys/mman.h>

#include "sim/AccessTrap.h"
#include "sim/PhysicalMemory.h"
#include "sim/SmiCounters.h"
#include "tests/DriverTestSupport.h"

namespace s3sim {
// Failures name the counts.
inline void PrintTo(const SmiCounts& counts, std::ostream* os) { *os << FormatSmiCounts(counts); }
}  // namespace s3sim

namespace {

using drivertest::kAbsent;
using drivertest::kBridge;
using drivertest::kController;
using drivertest::MakeCommand;

class SmiCountersTest : public drivertest::DriverTest {
 protected:
  // The driver loaded, one boot-time request (so that the table exists when it is closed), locked.
  s3sim::Platform& LockedPlatform() {
    s3sim::Platform& platform = LoadedPlatform();
    EXPECT_EQ(platform.SendCommand(MakeCommand(s3sim::kSignatureAhci, kBridge, kController)).status, EFI_SUCCESS);
    platform.EndOfDxe();
    platform.DxeSmmReadyToLock();
    platform.SmmReadyToLock();
    return platform;
  }

  static s3sim::SmiCounts Counted(s3sim::Platform& platform, const s3sim::SataCommand& command) {
    platform.SendCommand(command);
    EXPECT_TRUE(platform.LastSmiCounts().has_value());
    return platform.LastSmiCounts().value_or(s3sim::SmiCounts{});
  }
};

s3sim::SmiCounts Counts(uint64_t reads, uint64_t records, uint64_t updates, uint64_t bytes) {
  s3sim::SmiCounts counts;
  counts.window_reads = reads;
  counts.records = records;
  counts.lockbox_updates = updates;
  counts.smram_bytes = bytes;
  return counts;
}

// After the lock: every request's counts, from the register tables and the record lengths.
TEST_P(SmiCountersTest, RequestsAfterTheLockCountOnlyTheirOwnWork) {
  struct Case {
    const char* what;
    s3sim::SataCommand command;
    s3sim::SmiCounts expected;
  };
  const Case cases[] = {
      {"AHCI: 6 bridge and 3 controller registers, 193 record bytes",
       MakeCommand(s3sim::kSignatureAhci, kBridge, kController), Counts(9, 9, 18, 193 + 9 * 3 + 9 * 4)},
      {"IDE0: 6 bridge and 17 IDE registers at the bridge, 496 record bytes",
       MakeCommand(s3sim::kSignatureIde0, kBridge, kController), Counts(23, 23, 46, 496 + 23 * 3 + 23 * 4)},
      {"AHCI without a controller: the bridge alone", MakeCommand(s3sim::kSignatureAhci, kBridge, kAbsent),
       Counts(6, 6, 12, 129 + 6 * 3 + 6 * 4)},
      {"an unknown command word: nothing", MakeCommand(0x49434861, kBridge, kController), Counts(0, 0, 0, 0)},
  };
  s3sim::Platform& platform = LockedPlatform();
  platform.EnableSmiCounters(true);
  for (const Case& c : cases) {
    const s3sim::SmiCounts counts = Counted(platform, c.command);
    EXPECT_EQ(counts, c.expected) << c.what << ": " << s3sim::FormatSmiCounts(counts);
  }
}

// Before the lock the table has no LockBox copy: the records go to reserved memory alone.
TEST_P(SmiCountersTest, BootTimeRequestsCopyNothingIntoSmram) {
  s3sim::Platform& platform = LoadedPlatform();
  platform.EnableSmiCounters(true);
  EXPECT_EQ(Counted(platform, MakeCommand(s3sim::kSignatureAhci, kBridge, kController)), Counts(9, 9, 0, 0));
}

// The first request after an S3 resume first rewinds the table's LockBox copy to the boot-time script:
// one more update, of the script's length, and the records made after exit boot services are dropped.
TEST_P(SmiCountersTest, TheRewindAfterAResumeIsOneCopyOfTheBootTimeScript) {
  s3sim::Platform& platform = LockedPlatform();
  platform.ExitBootServices();
  const s3sim::SataCommand ahci = MakeCommand(s3sim::kSignatureAhci, kBridge, kController);
  platform.SendCommand(ahci);  // made at runtime, dropped by the rewind
  platform.S3Entry();
  platform.PowerLoss();
  ASSERT_TRUE(platform.S3Resume().ok());
  platform.EndOfS3Resume();

  const uint32_t boot_time_script = 13 + 193 + 3;  // header, the boot-time request, terminate record
  platform.EnableSmiCounters(true);
  EXPECT_EQ(Counted(platform, ahci), Counts(9, 9, 19, 256 + boot_time_script));
  EXPECT_EQ(Counted(platform, ahci), Counts(9, 9, 18, 256));
}

// Counting is off until asked for, and a trap already armed leaves the request alone and says why.
TEST_P(SmiCountersTest, CountingNeverStandsInTheRequestsWay) {
  s3sim::Platform& platform = LockedPlatform();
  const s3sim::SataCommand ahci = MakeCommand(s3sim::kSignatureAhci, kBridge, kController);
  platform.SendCommand(ahci);
  EXPECT_FALSE(platform.LastSmiCounts().has_value());

  s3sim::AccessTrap other;
  other.Watch(s3sim::kCommBase, s3sim::kPageSize, PROT_READ | PROT_WRITE);
  other.Arm();
  platform.EnableSmiCounters(true);
  const EFI_STATUS status = platform.SendCommand(ahci).status;
  other.Disarm();
  EXPECT_EQ(status, EFI_SUCCESS);
  ASSERT_TRUE(platform.LastSmiCounts().has_value());
  EXPECT_TRUE(platform.LastSmiCounts()->error.has_value());
  EXPECT_NE(s3sim::FormatSmiCounts(*platform.LastSmiCounts()).find("not counted"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Images, SmiCountersTest, testing::ValuesIn(drivertest::kBothImages), drivertest::ImageName);

}  // namespace
