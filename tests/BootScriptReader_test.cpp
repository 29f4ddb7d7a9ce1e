// SPDX-License-Identifier: BSD-2-Clause
// The boot-script decoder: a closed table decodes field by field, a boot-time table decodes up to the end
// of its bytes, and every malformed table is an error naming the offset of what is wrong.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "sim/s3/BootScriptReader.h"
#include "tests/BootScriptTableBuilder.h"

namespace s3sim {
namespace {

using testing::BootScriptTableBuilder;

constexpr PciLocation kBridge{0, 0x1C, 0};
constexpr PciLocation kSata{2, 0, 0};

// Header, three records of widths 0, 1, 2 (lengths 20, 21, 23), terminate: offsets 13, 33, 54, 77.
BootScriptTableBuilder ClosedTable() {
  BootScriptTableBuilder table;
  table.PciWrite(0, kBridge, 0x1C, 0xF1).PciWrite(1, kSata, 0x92, 0x000F).MemWrite(2, 0x10002000, 0xFEDC0000);
  table.Terminate().Close();
  return table;
}

TEST(BootScriptReaderTest, DecodesClosedTableFieldByField) {
  const BootScriptTableBuilder table = ClosedTable();
  const BootScriptDecodeResult result = DecodeBootScript(table.bytes());
  ASSERT_TRUE(result.ok()) << FormatBootScriptError(*result.error);
  EXPECT_EQ(result.table.version, 1);
  EXPECT_EQ(result.table.table_length, 80u);
  EXPECT_TRUE(result.table.terminated);
  EXPECT_EQ(result.table.end_offset, 80u);
  ASSERT_EQ(result.table.records.size(), 3u);

  const BootScriptRecord& io_base = result.table.records[0];
  EXPECT_EQ(io_base.offset, 13u);
  EXPECT_EQ(io_base.opcode, kBootScriptPciCfgWriteOpcode);
  EXPECT_EQ(io_base.length, 20);
  EXPECT_EQ(io_base.address, 0x001C001Cu);
  EXPECT_EQ(io_base.data, (std::vector<uint8_t>{0xF1}));

  const BootScriptRecord& port_control = result.table.records[1];
  EXPECT_EQ(port_control.offset, 33u);
  EXPECT_EQ(port_control.width, 1u);
  EXPECT_EQ(port_control.count, 1u);
  EXPECT_EQ(port_control.data, (std::vector<uint8_t>{0x0F, 0x00}));

  const BootScriptRecord& memory = result.table.records[2];
  EXPECT_EQ(memory.offset, 54u);
  EXPECT_EQ(memory.opcode, kBootScriptMemWriteOpcode);
  EXPECT_EQ(memory.length, 23);
  EXPECT_EQ(memory.address, 0x10002000u);
  EXPECT_EQ(memory.data, (std::vector<uint8_t>{0x00, 0x00, 0xDC, 0xFE}));
}

// The FIFO (4..7) and fill (8..11) codes carry count * n data bytes like the plain ones; 11 is the last
// code and 12 the first that is refused.
TEST(BootScriptReaderTest, WidthCodesCarryCountTimesWidthBytes) {
  static_assert(kBootScriptMaxWidthCode == 11);
  for (uint32_t width = 0; width <= kBootScriptMaxWidthCode; ++width) {
    const std::vector<uint8_t> data(3 * BootScriptWidthBytes(width), 0x5A);
    BootScriptTableBuilder table;
    table.Write(kBootScriptMemWriteOpcode, width, 3, 0x10000000, data).Terminate().Close();
    const BootScriptDecodeResult result = DecodeBootScript(table.bytes());
    ASSERT_TRUE(result.ok()) << "width " << width << ": " << FormatBootScriptError(*result.error);
    EXPECT_EQ(result.table.records.at(0).data.size(), data.size()) << "width " << width;
  }
  BootScriptTableBuilder table;
  table.Write(kBootScriptMemWriteOpcode, 12, 1, 0x10000000, {0x00}).Terminate().Close();
  const BootScriptDecodeResult result = DecodeBootScript(table.bytes());
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error->offset, 13u);
  EXPECT_NE(result.error->message.find("width code 12"), std::string::npos) << result.error->message;
}

// A table never closed (TableLength 0, no terminate) is readable to the end of its bytes when the
// terminate record is not required, and refused when it is.
TEST(BootScriptReaderTest, BootTimeTableReadsToTheEndOfItsBytes) {
  BootScriptTableBuilder table;
  table.PciWrite(2, kBridge, 0x18, 0x00020100).PciWrite(0, kBridge, 0x04, 0x07);

  const BootScriptDecodeResult lenient = DecodeBootScript(table.bytes(), {.require_terminate = false});
  ASSERT_TRUE(lenient.ok()) << FormatBootScriptError(*lenient.error);
  EXPECT_EQ(lenient.table.records.size(), 2u);
  EXPECT_FALSE(lenient.table.terminated);
  EXPECT_EQ(lenient.table.end_offset, table.size());

  const BootScriptDecodeResult strict = DecodeBootScript(table.bytes());
  ASSERT_FALSE(strict.ok());
  EXPECT_EQ(strict.error->offset, 0u);
  EXPECT_NE(strict.error->message.find("never closed"), std::string::npos);

  // A terminate record ends a boot-time table too; what follows it is not read.
  table.Terminate().Append({0xEE, 0xEE});
  const BootScriptDecodeResult ended = DecodeBootScript(table.bytes(), {.require_terminate = false});
  ASSERT_TRUE(ended.ok()) << FormatBootScriptError(*ended.error);
  EXPECT_TRUE(ended.table.terminated);
  EXPECT_EQ(ended.table.end_offset, table.size() - 2);
}

// A walk resumed at a record boundary that the full walk passed reads what the full walk read from there:
// the same records, the same end and the same fault. The scenario runner follows a growing table this way.
void ExpectResumedWalksMatch(std::span<const uint8_t> bytes, BootScriptDecodeOptions options, const std::string& what) {
  const BootScriptDecodeResult full = DecodeBootScript(bytes, options);
  std::vector<uint32_t> starts = {13};
  for (const BootScriptRecord& record : full.table.records) starts.push_back(record.offset + record.length);
  for (size_t first = 0; first < starts.size(); ++first) {
    SCOPED_TRACE(what + ", resumed at offset " + std::to_string(starts[first]));
    const BootScriptDecodeResult resumed = DecodeBootScriptFrom(bytes, starts[first], options);
    ASSERT_EQ(resumed.table.records.size(), full.table.records.size() - first);
    for (size_t i = 0; i < resumed.table.records.size(); ++i) {
      const BootScriptRecord& a = resumed.table.records[i];
      const BootScriptRecord& b = full.table.records[first + i];
      EXPECT_TRUE(a.offset == b.offset && a.opcode == b.opcode && a.length == b.length && a.width == b.width &&
                  a.count == b.count && a.address == b.address && a.data == b.data)
          << "record " << first + i;
    }
    EXPECT_EQ(resumed.table.version, full.table.version);
    EXPECT_EQ(resumed.table.table_length, full.table.table_length);
    EXPECT_EQ(resumed.table.terminated, full.table.terminated);
    EXPECT_EQ(resumed.table.end_offset, full.table.end_offset);
    ASSERT_EQ(resumed.error.has_value(), full.error.has_value());
    if (full.error) EXPECT_EQ(FormatBootScriptError(*resumed.error), FormatBootScriptError(*full.error));
  }
}

TEST(BootScriptReaderTest, WalkResumedAtARecordBoundaryReadsWhatTheFullWalkRead) {
  ExpectResumedWalksMatch(ClosedTable().bytes(), {}, "closed table");
  BootScriptTableBuilder boot_time = ClosedTable();
  boot_time.SetTableLength(0);
  boot_time.bytes().resize(77);  // the records made so far, no terminate record behind them
  ExpectResumedWalksMatch(boot_time.bytes(), {.require_terminate = false}, "boot-time table");
  // Nothing is read before the start, however malformed: the caller vouches for those bytes.
  BootScriptTableBuilder broken_first = ClosedTable();
  broken_first.bytes()[13 + 2] = 0;
  const BootScriptDecodeResult resumed = DecodeBootScriptFrom(broken_first.bytes(), 33);
  ASSERT_TRUE(resumed.ok()) << FormatBootScriptError(*resumed.error);
  EXPECT_EQ(resumed.table.records.size(), 2u);
  // A start past the bound reads no record; a closed table then has no terminate record there.
  const BootScriptDecodeResult past = DecodeBootScriptFrom(ClosedTable().bytes(), 200);
  EXPECT_TRUE(past.table.records.empty());
  ASSERT_FALSE(past.ok());
  EXPECT_NE(past.error->message.find("no terminate record"), std::string::npos);
}

struct MalformedCase {
  const char* name;
  std::function<void(BootScriptTableBuilder&)> mutate;  // applied to ClosedTable()
  bool require_terminate;
  uint32_t offset;
  const char* message;  // a part of the error text
  friend void PrintTo(const MalformedCase& c, std::ostream* os) { *os << c.name; }
};

class MalformedTableTest : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(MalformedTableTest, IsAnErrorNamingTheOffset) {
  const MalformedCase& c = GetParam();
  BootScriptTableBuilder table = ClosedTable();
  c.mutate(table);
  const BootScriptDecodeResult result = DecodeBootScript(table.bytes(), {.require_terminate = c.require_terminate});
  ASSERT_FALSE(result.ok()) << c.name;
  EXPECT_EQ(result.error->offset, c.offset) << FormatBootScriptError(*result.error);
  EXPECT_NE(result.error->message.find(c.message), std::string::npos) << FormatBootScriptError(*result.error);
}

TEST_P(MalformedTableTest, ResumedWalkMeetsTheSameFault) {
  const MalformedCase& c = GetParam();
  BootScriptTableBuilder table = ClosedTable();
  c.mutate(table);
  ExpectResumedWalksMatch(table.bytes(), {.require_terminate = c.require_terminate}, c.name);
}

INSTANTIATE_TEST_SUITE_P(
    BootScriptReaderTest, MalformedTableTest,
    ::testing::Values(
        // A span too short for the header is not read past its end.
        MalformedCase{"ShortHeader", [](auto& t) { t.bytes().resize(12); }, true, 0, "13 bytes"},
        MalformedCase{"HeaderOpcode", [](auto& t) { t.Put16(0, 0x00AB); }, true, 0, "opcode 0xab"},
        MalformedCase{"HeaderLength", [](auto& t) { t.bytes()[2] = 12; }, true, 0, "header length 12"},
        MalformedCase{"HeaderVersion", [](auto& t) { t.Put16(3, 2); }, true, 0, "version 0x2"},
        // TableLength beyond the bytes (the allocation) must not widen the walk.
        MalformedCase{"TableLengthPastBytes", [](auto& t) { t.SetTableLength(81); }, true, 0, "exceeds"},
        MalformedCase{"TableLengthTooSmall", [](auto& t) { t.SetTableLength(15); }, true, 0, "cannot hold"},
        MalformedCase{"NeverClosed", [](auto& t) { t.SetTableLength(0); }, true, 0, "never closed"},
        // Length 0 would never advance: it must stop the walk, not loop.
        MalformedCase{"RecordLengthZero", [](auto& t) { t.bytes()[33 + 2] = 0; }, true, 33, "length 0"},
        MalformedCase{"RecordShorterThanFixedPart", [](auto& t) { t.bytes()[13 + 2] = 18; }, true, 13, "shorter"},
        // The header ends the table in the middle of the third record.
        MalformedCase{"RecordPastTableLength", [](auto& t) { t.SetTableLength(60); }, true, 54,
                      "past the header's TableLength"},
        MalformedCase{"RecordPastBytes", [](auto& t) { t.SetTableLength(0); t.bytes().resize(70); }, false, 54,
                      "past the end of the 70 bytes"},
        MalformedCase{"UnknownOpcode", [](auto& t) { t.Put16(33, 0x0003); }, true, 33, "cannot be run"},
        MalformedCase{"NestedHeader", [](auto& t) { t.Put16(54, kBootScriptTableOpcode); }, true, 54, "cannot be run"},
        // count 2 with the data of one access
        MalformedCase{"LengthDoesNotMatchCount", [](auto& t) { t.Put32(33 + 7, 2); }, true, 33, "does not match"},
        MalformedCase{"NoTerminate", [](auto& t) { t.bytes().resize(77); t.Close(); }, true, 77, "no terminate"},
        MalformedCase{"NoTerminateInClosedBootTable", [](auto& t) { t.bytes().resize(77); t.Close(); }, false, 77,
                      "no terminate"},
        MalformedCase{"TerminateLength", [](auto& t) { t.bytes()[77 + 2] = 4; }, true, 77, "terminate record length 4"},
        // The header says the table goes on after its terminate record.
        MalformedCase{"TerminateBeforeTableLength", [](auto& t) { t.Append({0, 0, 0, 0}); t.Close(); }, true, 77,
                      "ends at 0x50"},
        MalformedCase{"TruncatedRecordHeader", [](auto& t) { t.bytes().resize(79); t.Close(); }, true, 77,
                      "needs 3 bytes, 2 left"}),
    [](const ::testing::TestParamInfo<MalformedCase>& info) { return std::string(info.param.name); });

// Every cut of a table short of its end: a closed table is refused (its TableLength no longer fits); a
// boot-time table decodes whole records up to a cut on a record boundary, and anywhere else stops with an
// error at or before the cut, never reading past it.
TEST(BootScriptReaderTest, EveryTruncationIsAnErrorOrEndsOnARecordBoundary) {
  const BootScriptTableBuilder closed = ClosedTable();
  BootScriptTableBuilder boot_time = ClosedTable();
  boot_time.SetTableLength(0);
  const std::vector<uint32_t> boundaries = {13, 33, 54, 77};
  for (uint32_t cut = 0; cut < closed.size(); ++cut) {
    const std::vector<uint8_t> closed_prefix(closed.bytes().begin(), closed.bytes().begin() + cut);
    const BootScriptDecodeResult refused = DecodeBootScript(closed_prefix);
    ASSERT_FALSE(refused.ok()) << "closed table cut at " << cut;
    EXPECT_EQ(refused.error->offset, 0u);

    const std::vector<uint8_t> prefix(boot_time.bytes().begin(), boot_time.bytes().begin() + cut);
    const BootScriptDecodeResult result = DecodeBootScript(prefix, {.require_terminate = false});
    const auto boundary = std::find(boundaries.begin(), boundaries.end(), cut);
    if (boundary != boundaries.end()) {
      ASSERT_TRUE(result.ok()) << "cut at " << cut << ": " << FormatBootScriptError(*result.error);
      EXPECT_EQ(result.table.records.size(), static_cast<size_t>(boundary - boundaries.begin()));
    } else {
      ASSERT_FALSE(result.ok()) << "cut at " << cut;
      EXPECT_LE(result.error->offset, cut) << FormatBootScriptError(*result.error);
    }
  }
}

}  // namespace
}  // namespace s3sim
