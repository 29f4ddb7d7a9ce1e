// SPDX-License-Identifier: BSD-2-Clause
// The platform's per-SMI counters against what a request cannot avoid: an "AHCI" request after the lock
// reads 9 registers, makes 9 records and keeps the LockBox in step with 18 updates of 256 bytes (each
// record with the terminate record behind it, and the header's 4-byte length); a copy of the table would
// show as one more update of thousands of bytes.
#include <gtest/gtest.h>

#include <sys/mman.h>

#include "sim/probe/AccessTrap.h"
#include "sim/memory/PhysicalMemory.h"
#include "sim/probe/SmiCounters.h"
#include "sim/probe/TableAgreement.h"
#include "tests/DriverTestSupport.h"
#include "tests/modules/ProbeClient.h"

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

// What a request of `command` counts, from the capture model's records of it: one window read and one
// record per register and, once the table has a LockBox copy, two updates per record (the record with the
// terminate record behind it, then the header's 4-byte length) and their bytes.
s3sim::SmiCounts ModelCounts(s3sim::Platform& platform, const s3sim::SataCommand& command, bool locked = true) {
  const std::vector<s3sim::ModelRecord> records = drivertest::ExpectedRecords(platform, command);
  const uint64_t n = records.size();
  uint64_t bytes = 0;
  for (const s3sim::ModelRecord& record : records) bytes += 19 + record.data.size() + 3 + 4;
  return locked ? Counts(n, n, 2 * n, bytes) : Counts(n, n, 0, 0);
}

// After the lock: every request's counts, from the register tables and the record lengths.
TEST_P(SmiCountersTest, RequestsAfterTheLockCountOnlyTheirOwnWork) {
  struct Case {
    const char* what;
    s3sim::SataCommand command;
  };
  const Case cases[] = {
      {"AHCI: the bridge and the controller", MakeCommand(s3sim::kSignatureAhci, kBridge, kController)},
      {"IDE0: the bridge and the IDE table at the bridge", MakeCommand(s3sim::kSignatureIde0, kBridge, kController)},
      {"AHCI without a controller: the bridge alone", MakeCommand(s3sim::kSignatureAhci, kBridge, kAbsent)},
      {"an unknown command word: nothing", MakeCommand(0x49434861, kBridge, kController)},
  };
  s3sim::Platform& platform = LockedPlatform();
  platform.EnableSmiCounters(true);
  for (const Case& c : cases) {
    const s3sim::SmiCounts counts = Counted(platform, c.command);
    EXPECT_EQ(counts, ModelCounts(platform, c.command)) << c.what << ": " << s3sim::FormatSmiCounts(counts);
  }
}

// The counters' trap and its record outlive a platform for the next one of the process, which finds no
// trap left armed (its own arms, the window reads as it stands) and counts only its own request.
TEST_P(SmiCountersTest, TheNextPlatformCountsFromNothing) {
  const s3sim::SataCommand ahci = MakeCommand(s3sim::kSignatureAhci, kBridge, kController);
  for (int round = 0; round < 3; ++round) {
    s3sim::Platform& platform = LockedPlatform();
    {
      s3sim::AccessTrap own;
      own.Watch(s3sim::kCommBase, s3sim::kPageSize, PROT_READ | PROT_WRITE);
      EXPECT_NO_THROW(own.Arm()) << "round " << round << ": a trap of the last platform is still armed";
    }
    EXPECT_EQ(*s3sim::Phys<volatile uint32_t>(s3sim::kPciExpressBase + 0x7FF000), 0xFFFFFFFFu);
    platform.EnableSmiCounters(true);
    for (int request = 0; request <= round; ++request) {
      EXPECT_EQ(Counted(platform, ahci), ModelCounts(platform, ahci)) << "round " << round;
    }
  }
}

// Before the lock the table has no LockBox copy: the records go to reserved memory alone.
TEST_P(SmiCountersTest, BootTimeRequestsCopyNothingIntoSmram) {
  s3sim::Platform& platform = LoadedPlatform();
  platform.EnableSmiCounters(true);
  const s3sim::SataCommand ahci = MakeCommand(s3sim::kSignatureAhci, kBridge, kController);
  EXPECT_EQ(Counted(platform, ahci), ModelCounts(platform, ahci, false));
}

// The first request after an S3 resume first rewinds the table's LockBox copy to the boot-time script it
// begins with: two more updates, the script's terminate record and the header's length (7 bytes), and the
// records made after exit boot services are dropped.
TEST_P(SmiCountersTest, TheRewindAfterAResumePutsBackOnlyTheEndOfTheBootTimeScript) {
  s3sim::Platform& platform = LockedPlatform();
  platform.ExitBootServices();
  const s3sim::SataCommand ahci = MakeCommand(s3sim::kSignatureAhci, kBridge, kController);
  platform.SendCommand(ahci);  // made at runtime, dropped by the rewind
  platform.S3Entry();
  platform.PowerLoss();
  ASSERT_TRUE(platform.S3Resume().ok());
  platform.EndOfS3Resume();

  platform.EnableSmiCounters(true);
  s3sim::SmiCounts rewound = ModelCounts(platform, ahci);
  rewound.lockbox_updates += 2;
  rewound.smram_bytes += 3 + 4;
  EXPECT_EQ(Counted(platform, ahci), rewound);
  EXPECT_EQ(Counted(platform, ahci), ModelCounts(platform, ahci));
}

// A copy counts the bytes it stores, not its stores: overlapping 8-byte stores, upwards or downwards, show
// the one update of the same bytes that the store's own UpdateLockBox shows, wherever the range starts.
TEST_P(SmiCountersTest, OverlappingWideStoresCountEachByteOnce) {
  s3sim::Platform& platform = MakePlatform();
  const s3sim_test::Probe probe = s3sim_test::LoadProbe(platform, GetParam(), 0);
  constexpr EFI_GUID kBox = {0x3d0b8e71, 0x52c4, 0x4f19, {0x9a, 0x60, 0x1e, 0x7b, 0x44, 0xc2, 0x08, 0xd5}};
  constexpr size_t kBoxLength = 64;
  ASSERT_EQ(probe.Save(&kBox, probe.ScratchAddress(), kBoxLength), EFI_SUCCESS);
  const std::optional<s3sim::LockBoxRecordView> box = s3sim_test::FindLockBox(platform, kBox);
  ASSERT_TRUE(box.has_value());
  platform.EnableSmiCounters(true);

  struct Case {
    size_t offset;
    size_t length;
  };
  // One store; two overlapping by 3 bytes; two that abut; four with the last overlapping by 5; the whole box.
  const Case cases[] = {{0, 8}, {3, 13}, {8, 16}, {5, 27}, {0, kBoxLength}};
  for (const Case& c : cases) {
    for (const char* how : {"upwards", "downwards", "UpdateLockBox"}) {
      // Every byte changes, so a store that writes one again unchanged can only be part of the same copy.
      std::vector<uint8_t> data = s3sim_test::Bytes(box->smram_copy + c.offset, c.length);
      for (uint8_t& byte : data) byte = static_cast<uint8_t>(~byte);
      const EFI_STATUS status = how[0] == 'U' ? probe.Update(&kBox, c.offset, data, c.length)
                                              : probe.WideCopy(box->smram_copy + c.offset, data, how[0] == 'd');
      ASSERT_EQ(status, EFI_SUCCESS) << how;
      ASSERT_TRUE(platform.LastSmiCounts().has_value());
      EXPECT_EQ(*platform.LastSmiCounts(), Counts(0, 0, 1, c.length))
          << c.length << " bytes at offset " << c.offset << ", " << how;
      EXPECT_EQ(s3sim_test::Bytes(box->smram_copy + c.offset, c.length), data) << how;
    }
  }
}

// The stores behind the counts are handed on, for a reader that keeps its own copy of the LockBox copies:
// each lies within the table's copy, and together they cover every byte the counts say went into SMRAM.
TEST_P(SmiCountersTest, TheStoresIntoTheCopiesAreListedWithTheirWidths) {
  s3sim::Platform& platform = LockedPlatform();
  platform.EnableSmiCounters(true);
  const s3sim::SmiCounts counts = Counted(platform, MakeCommand(s3sim::kSignatureAhci, kBridge, kController));
  const s3sim::SmiCopyWrites& writes = platform.LastSmiCopyWrites();
  ASSERT_TRUE(writes.complete);
  const std::optional<s3sim::LockBoxRecordView> table = s3sim::FindTableLockBox(platform);
  ASSERT_TRUE(table.has_value());
  uint64_t bytes = 0;
  for (const s3sim::SmiCopyWrites::Range& range : writes.ranges) {
    EXPECT_GE(range.address, table->smram_copy);
    EXPECT_LE(range.address + range.length, table->smram_copy + table->length);
    bytes += range.length;
  }
  EXPECT_GE(bytes, counts.smram_bytes);
  EXPECT_GT(counts.smram_bytes, 0u);
}

// The records are read from where the table stood for the next one: an earlier record the operating
// system broke does not hide the request's own nine.
TEST_P(SmiCountersTest, RecordsAreCountedFromWhereTheTableStood) {
  s3sim::Platform& platform = LoadedPlatform();
  const s3sim::SataCommand ahci = MakeCommand(s3sim::kSignatureAhci, kBridge, kController);
  platform.SendCommand(ahci);
  const uint64_t instance = platform.PcdGet(s3sim::kPcdTokenBootScriptPrivateData);
  const uint64_t table = s3sim::Phys<const s3sim::ScriptTablePrivateData>(instance)->table_base;
  const uint8_t zero_length = 0;
  platform.OsWrite(table + 13 + 2, {&zero_length, 1});  // the first record's Length
  platform.EnableSmiCounters(true);
  EXPECT_EQ(Counted(platform, ahci), ModelCounts(platform, ahci, false));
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
