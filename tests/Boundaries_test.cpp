// SPDX-License-Identifier: BSD-2-Clause
// Both sides of the firmware's range and room checks: for each, a table of cases at the last value the
// check takes and the first it refuses, so that a check that moves by one fails a case. Each edge is one
// named constant or one row, so that an edge the firmware's rules move is a one-line change here.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "sim/Platform.h"
#include "sim/memory/PhysicalMemory.h"
#include "sim/memory/Violations.h"
#include "sim/s3/BootScriptReader.h"
#include "tests/BootScriptTestSupport.h"
#include "tests/DriverTestSupport.h"
#include "tests/ProbeTest.h"
#include "tests/modules/ProbeClient.h"

namespace {

using s3sim::PciLocation;
using s3sim_test::Bytes;
using s3sim_test::FindLockBox;
using s3sim_test::kBootTimePrivateDataToken;
using s3sim_test::kSmmPrivateDataToken;
using s3sim_test::PrivateData;
using s3sim_test::ReadPrivateData;

constexpr uint32_t kHeaderLength = 13;
constexpr uint32_t kTerminateLength = 3;
constexpr uint32_t kWriteFixedLength = 19;  // a write record's bytes before its data
constexpr uint32_t kMaxRecordLength = 255;  // a record's Length is one byte
constexpr uint64_t kPage = 4096;
constexpr uint32_t kFirstPages = 14;

// The highest device and function numbers a bus decodes.
constexpr uint8_t kMaxDevice = 31;
constexpr uint8_t kMaxFunction = 7;

// ---- The capture: which locations a resume can replay ------------------------------------------------

class ReplayableLocationTest : public drivertest::DriverTest {};

// A configuration-write request naming a device above 31 or a function above 7 cannot be replayed and
// answers EFI_INVALID_PARAMETER; the last device and function in range are as good as any. Each number
// at its edge, the other in range; for the controller (AHCI) and for the bridge (IDE0).
TEST_P(ReplayableLocationTest, DeviceAndFunctionAtTheirEdges) {
  struct Case {
    uint8_t device;
    uint8_t function;
    bool replayable;
  };
  const Case cases[] = {
      {kMaxDevice, 0, true},        {kMaxDevice + 1, 0, false},
      {0, kMaxFunction, true},      {0, kMaxFunction + 1, false},
      {kMaxDevice, kMaxFunction, true}, {kMaxDevice + 1, kMaxFunction + 1, false},
  };
  for (const uint32_t signature : {s3sim::kSignatureAhci, s3sim::kSignatureIde0}) {
    for (const Case& c : cases) {
      SCOPED_TRACE((signature == s3sim::kSignatureAhci ? "AHCI controller " : "IDE0 bridge ") +
                   std::to_string(c.device) + "." + std::to_string(c.function));
      s3sim::Platform& platform = MakePlatform();
      const PciLocation at{0x03, c.device, c.function};
      const PciLocation decoded{0x03, static_cast<uint8_t>(c.device & kMaxDevice),
                                static_cast<uint8_t>(c.function & kMaxFunction)};
      platform.Pci().Attach(decoded, signature == s3sim::kSignatureAhci ? s3sim::PciDeviceKind::kAhci
                                                                        : s3sim::PciDeviceKind::kIde);
      ASSERT_EQ(platform.LoadModule(GetParam()), EFI_SUCCESS);
      const s3sim::SataCommand command = signature == s3sim::kSignatureAhci
                                             ? drivertest::MakeCommand(signature, drivertest::kAbsent, at)
                                             : drivertest::MakeCommand(signature, at, drivertest::kAbsent);
      EXPECT_EQ(platform.SendCommand(command).status, c.replayable ? EFI_SUCCESS : EFI_INVALID_PARAMETER);
      if (c.replayable) {
        const std::vector<s3sim::BootScriptRecord> records = drivertest::TableRecords(platform);
        ASSERT_FALSE(records.empty());
        EXPECT_EQ(records.front().address >> 8, (uint64_t{at.bus} << 16) | (uint64_t{at.device} << 8) | at.function);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(BothImages, ReplayableLocationTest, testing::ValuesIn(drivertest::kBothImages),
                         drivertest::ImageName);

// ---- The recording: the range the guard is asked about -----------------------------------------------

class GuardRangeTest : public drivertest::DriverTest {};

// A memory-write record is made only after the guard approved exactly the register's bytes in the window:
// a guard that refuses one byte refuses the register whose first or last byte it is, and no register it
// only borders (the byte before the first, the byte after the last). The controller's three registers:
// 0x92 (16-bit), 0x24 (32-bit), 0x04 (the Command byte).
TEST_P(GuardRangeTest, RefusedByteAtEitherEdgeOfARegister) {
  struct Case {
    uint32_t refused;  // the one byte the guard refuses
    int dropped;       // the record of the controller's table it costs, -1 for none
  };
  const Case cases[] = {{0x91, -1}, {0x92, 0}, {0x93, 0}, {0x94, -1}, {0x23, -1}, {0x24, 1},
                        {0x27, 1},  {0x28, -1}, {0x03, -1}, {0x04, 2}, {0x05, -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(s3sim::HexString(c.refused));
    const uint64_t refused =
        s3sim::kPciExpressBase + s3sim::PciConfigSpace::WindowAddress(drivertest::kController, c.refused);
    s3sim::Platform& platform = LoadedPlatform({.guard = {.refuse = {{refused, 1}}}});
    const EFI_STATUS status =
        platform.SendCommand(drivertest::MakeCommand(s3sim::kSignatureAhci, drivertest::kAbsent,
                                                     drivertest::kController, 2))
            .status;
    std::vector<drivertest::RecordContents> expected = drivertest::ExpectedRecords(
        platform, drivertest::MakeCommand(s3sim::kSignatureAhci, drivertest::kAbsent, drivertest::kController, 2));
    if (c.dropped >= 0) expected.erase(expected.begin() + c.dropped);
    EXPECT_EQ(drivertest::Contents(drivertest::TableRecords(platform)), expected);
    EXPECT_EQ(status, c.dropped >= 0 ? EFI_ACCESS_DENIED : EFI_SUCCESS);
  }
}

INSTANTIATE_TEST_SUITE_P(BothImages, GuardRangeTest, testing::ValuesIn(drivertest::kBothImages),
                         drivertest::ImageName);

// ---- The boot-script library -------------------------------------------------------------------------

// The boot-script suites' fixture (the two private data and the lock), with what the edges below need.
class LibraryBoundaryTest : public boot_script_test::BootScriptTest {
 protected:
  void Cycle() {
    platform_->S3Entry();
    platform_->PowerLoss();
    const s3sim::ResumeReport report = platform_->S3Resume();
    ASSERT_TRUE(report.ok()) << *report.error;
    platform_->EndOfS3Resume();
  }

  // A 20-byte memory-write record into the probe's scratch area.
  EFI_STATUS Record(uint64_t slot = 0) {
    return probe_->MemWrite(0, probe_->ScratchAddress(0x800 + slot), 0x5A);
  }

  // Rewrites fields of the boot-time instance as code outside SMM can before the lock.
  void ForgeBootTime(uint64_t base, uint32_t length, uint16_t pages) {
    std::vector<uint8_t> fields(14);
    std::memcpy(fields.data(), &base, 8);
    std::memcpy(fields.data() + 8, &length, 4);
    std::memcpy(fields.data() + 12, &pages, 2);
    platform_->OsWrite(platform_->PcdGet(kBootTimePrivateDataToken), fields);
  }
};

// A record's Length is one byte: at every width the largest Count whose record is 255 bytes is taken at
// the library's interface and makes a record of exactly that length; one item more is refused before any
// room is reserved. The memory write, whose address no register rule limits; the configuration write at
// register 0 where its 64-bit widths allow.
TEST_P(LibraryBoundaryTest, RecordOfTheLargestLengthAtEveryWidth) {
  struct Case {
    LOCK_BOX_PROBE_OPERATION op;
    uint32_t width;
  };
  for (const Case& c : {Case{LockBoxProbeMemWrite, 0}, Case{LockBoxProbeMemWrite, 1}, Case{LockBoxProbeMemWrite, 2},
                        Case{LockBoxProbeMemWrite, 3}, Case{LockBoxProbePciCfgWrite, 0},
                        Case{LockBoxProbePciCfgWrite, 1}, Case{LockBoxProbePciCfgWrite, 2}}) {
    const uint64_t item = uint64_t{1} << c.width;
    const uint64_t largest = (kMaxRecordLength - kWriteFixedLength) / item;
    SCOPED_TRACE((c.op == LockBoxProbeMemWrite ? "memory write width " : "PCI write width ") +
                 std::to_string(c.width) + ", count " + std::to_string(largest));
    const uint64_t address = c.op == LockBoxProbeMemWrite ? probe_->ScratchAddress(0x800) : 0;
    ASSERT_EQ(Record(), EFI_SUCCESS);  // the table exists, so a refusal cannot hide behind its creation
    const uint32_t before = BootTime().table_length;
    EXPECT_EQ(probe_->Write(c.op, c.width, address, 0, largest + 1), EFI_INVALID_PARAMETER);
    EXPECT_EQ(BootTime().table_length, before);
    ASSERT_EQ(probe_->Write(c.op, c.width, address, 0, largest), EFI_SUCCESS);
    const uint32_t length = static_cast<uint32_t>(kWriteFixedLength + largest * item);
    EXPECT_EQ(BootTime().table_length, before + length);
    EXPECT_EQ(Bytes(BootTime().table_base + before + 2, 1), std::vector<uint8_t>{static_cast<uint8_t>(length)});
  }
}

// The table as the boot-time instance describes it is usable when TableLength + 3, the bytes in use with a
// terminate record behind them, fits its allocation exactly; one byte more is not. Before the lock an
// unusable table takes no record; at the lock a usable one is closed and saved (and, full, refuses the
// next record for room) while an unusable one is not saved (and every record after the lock is refused
// for want of its copy).
TEST_P(LibraryBoundaryTest, TableUsableWhenTheTerminateRecordFitsExactly) {
  struct Case {
    uint32_t past_allocation;  // TableLength + 3 - the allocation's bytes
    bool usable;
  };
  const uint32_t allocation = kFirstPages * kPage;
  for (const Case& c : {Case{0, true}, Case{1, false}}) {
    SCOPED_TRACE(c.past_allocation);
    Boot();
    ASSERT_EQ(Record(), EFI_SUCCESS);
    const PrivateData table = BootTime();
    ForgeBootTime(table.table_base, allocation - kTerminateLength + c.past_allocation, kFirstPages);
    EXPECT_EQ(Record(), c.usable ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES);

    Boot();
    ASSERT_EQ(Record(), EFI_SUCCESS);
    ForgeBootTime(BootTime().table_base, allocation - kTerminateLength + c.past_allocation, kFirstPages);
    Lock();
    EXPECT_EQ(FindLockBox(*platform_, gBootScriptTableLockBoxGuid).has_value(), c.usable);
    EXPECT_EQ(Record(), c.usable ? EFI_OUT_OF_RESOURCES : EFI_NOT_FOUND);
  }
}

// After the lock only the table's own LockBox copy takes records: an entry under the table's GUID saved
// first by another module is the table's copy when it was saved from the table's address with the whole
// allocation's length; one byte shorter or longer, or one byte off the address, it is not, and every
// record is refused with EFI_NOT_FOUND. The other module saves the table closed, as the lock would have:
// SMM ready-to-lock takes the bytes in use from the copy's header length.
TEST_P(LibraryBoundaryTest, TableCopyIsTheEntryOfExactlyTheTablesAddressAndLength) {
  struct Case {
    int64_t address_delta;
    int64_t length_delta;
    bool the_tables;
  };
  const uint64_t allocation = kFirstPages * kPage;
  for (const Case& c : {Case{0, 0, true}, Case{0, -1, false}, Case{0, 1, false}, Case{1, 0, false}, Case{-1, 0, false}}) {
    SCOPED_TRACE(std::to_string(c.address_delta) + " " + std::to_string(c.length_delta));
    Boot();
    ASSERT_EQ(Record(), EFI_SUCCESS);
    const uint64_t base = BootTime().table_base;
    const uint32_t closed = BootTime().table_length + kTerminateLength;
    const uint8_t terminate[] = {0xFF, 0x00, kTerminateLength};
    platform_->OsWrite(base + closed - kTerminateLength, terminate);
    platform_->OsWrite(base + 5, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&closed), 4));
    ASSERT_EQ(probe_->Save(&gBootScriptTableLockBoxGuid, base + c.address_delta, allocation + c.length_delta),
              EFI_SUCCESS);
    Lock();
    EXPECT_EQ(Record(), c.the_tables ? EFI_SUCCESS : EFI_NOT_FOUND);
  }
}

// The table address entry is the one saved from the boot-time instance's TableBase with exactly its 8
// bytes. One byte shorter or longer it is no address entry: the SMM instance keeps the boot-time TableBase,
// naming the table its records are refused for, and takes no base from the entry's copy (whose bytes past
// a short entry are whatever the copy's page held).
TEST_P(LibraryBoundaryTest, TableAddressIsTheEntryOfExactlyEightBytes) {
  for (const int64_t length_delta : {-1, 1}) {
    SCOPED_TRACE(length_delta);
    Boot();
    ASSERT_EQ(Record(), EFI_SUCCESS);
    const uint64_t base = BootTime().table_base;
    ASSERT_EQ(probe_->Save(&gBootScriptTableBaseLockBoxGuid, platform_->PcdGet(kBootTimePrivateDataToken),
                           8 + length_delta),
              EFI_SUCCESS);
    Lock();
    EXPECT_EQ(Smm().table_base, base);
    EXPECT_EQ(Record(), EFI_NOT_FOUND);
  }
}

// The first record after a resume rewinds the table to the boot-time script. An entry under the
// boot-time script's GUID saved first by another module is taken as the whole script only when its length
// is the script's; one byte shorter or longer, the rewind takes the script from the table's own copy, and
// nothing of the entry reaches the table.
TEST_P(LibraryBoundaryTest, RewindTakesOnlyABootTimeScriptOfExactlyItsLength) {
  struct Case {
    int64_t length_delta;
    bool taken;
  };
  for (const Case& c : {Case{0, true}, Case{-1, false}, Case{1, false}}) {
    SCOPED_TRACE(c.length_delta);
    Boot();
    ASSERT_EQ(Record(0), EFI_SUCCESS);
    Lock();
    ASSERT_EQ(Record(4), EFI_SUCCESS);
    // The script exit boot services will save: the table through its terminate record. The entry holds
    // the same bytes but for the data of the first record, so that whichever the rewind takes shows.
    const uint64_t base = Smm().table_base;
    const uint32_t script = Smm().table_length + kTerminateLength;
    std::vector<uint8_t> entry = Bytes(base, script);
    entry.resize(script + 1, 0);
    entry[kHeaderLength + kWriteFixedLength] ^= 0xFF;
    std::memcpy(probe_->Scratch(0), entry.data(), entry.size());
    ASSERT_EQ(probe_->Save(&gBootScriptBootTimeScriptLockBoxGuid, probe_->ScratchAddress(0), script + c.length_delta),
              EFI_SUCCESS);
    platform_->ExitBootServices();
    ASSERT_EQ(Record(8), EFI_SUCCESS);  // after the boot-time script: dropped by the rewind
    ASSERT_NO_FATAL_FAILURE(Cycle());
    ASSERT_EQ(Record(12), EFI_SUCCESS);
    EXPECT_EQ(Smm().table_length, script - kTerminateLength + kWriteFixedLength + 1)
        << "the new record follows the boot-time script";
    const uint8_t first_data = Bytes(base + kHeaderLength + kWriteFixedLength, 1)[0];
    EXPECT_EQ(first_data, c.taken ? entry[kHeaderLength + kWriteFixedLength] : uint8_t{0x5A});
  }
}

// The SMRAM check, byte-exact at both ends of a range, with nothing page-aligned: the SMRAM map names a
// range of its own inside memory a table can use (SMRAM's own edges border unmapped memory), and the
// boot-time instance is aimed so that its table's last byte is the range's first or the byte before it,
// or its first byte the range's last or the byte after it. A table that shares a byte with the range takes
// no record and is written nowhere; the others take records as any table does.
TEST_P(LibraryBoundaryTest, SmramCheckAtBothEndsOfARangeByTheByte) {
  constexpr uint64_t kRangeStart = s3sim::kBootPagesBase + (16 << 20) + 0x123;
  constexpr uint64_t kRangeSize = 0x2345;
  constexpr uint64_t kTableBytes = uint64_t{kFirstPages} * kPage;
  struct Case {
    const char* name;
    uint64_t table_base;
    bool overlaps;
  };
  const Case cases[] = {
      {"ends on the byte before the range", kRangeStart - kTableBytes, false},
      {"ends on the range's first byte", kRangeStart - kTableBytes + 1, true},
      {"starts on the range's last byte", kRangeStart + kRangeSize - 1, true},
      {"starts on the byte after the range", kRangeStart + kRangeSize, false},
  };
  s3sim::PlatformOptions options;
  options.smram_map.extra_ranges = {{kRangeStart, kRangeSize}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Boot(options);
    const std::vector<uint8_t> range = Bytes(kRangeStart, kRangeSize);
    ForgeBootTime(c.table_base, kHeaderLength, kFirstPages);
    EXPECT_EQ(Record(), c.overlaps ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS);
    EXPECT_EQ(BootTime().table_length, c.overlaps ? kHeaderLength : kHeaderLength + kWriteFixedLength + 1);
    EXPECT_EQ(Bytes(kRangeStart, kRangeSize), range);
  }
}

// The page count is a 16-bit field: a growth to the largest count it holds is asked of the boot services
// (which cannot give 65535 pages here), one page more is refused without asking. The instance forged so
// that the next record needs a growth, from a base whose largest table stays clear of SMRAM.
TEST_P(LibraryBoundaryTest, GrowthStopsAtTheLargestPageCount) {
  constexpr uint32_t kMaxPages = 0xFFFF;
  constexpr uint32_t kReservedPages = kFirstPages - 2;
  struct Case {
    uint32_t grown_pages;  // the page count the growth would reach: two more than now
    bool asked;
  };
  for (const Case& c : {Case{kMaxPages, true}, Case{kMaxPages + 1, false}}) {
    SCOPED_TRACE(c.grown_pages);
    Boot();
    ASSERT_EQ(Record(), EFI_SUCCESS);
    const uint32_t pages = c.grown_pages - 2;
    // Every open page in use: the next record needs more room than they hold.
    ForgeBootTime(s3sim::kBootPagesBase, (pages - kReservedPages) * static_cast<uint32_t>(kPage),
                  static_cast<uint16_t>(pages));
    const uint64_t asked_before = platform_->AllocationCount(s3sim::AllocationKind::kBootPages);
    EXPECT_EQ(Record(), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(platform_->AllocationCount(s3sim::AllocationKind::kBootPages) - asked_before, c.asked ? 1u : 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(BothImages, LibraryBoundaryTest,
                         testing::Values(s3sim::ImageKind::kHost, s3sim::ImageKind::kEfi),
                         [](const testing::TestParamInfo<s3sim::ImageKind>& info) {
                           return std::string(s3sim::ImageKindName(info.param));
                         });

}  // namespace
