// SPDX-License-Identifier: BSD-2-Clause
// The scenario runner's view of the platform, kept step by step: after every step of a script that grows
// and moves the boot-time table, writes into its records, its header and its private data, locks it,
// fills its LockBox copy, resumes and rewinds it, what the observer read again only in part must equal a
// full reading (the table as --table-out writes it, and its records), and the changes it reports must equal
// those of two full readings compared record by record and byte by byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "Guids.h"
#include "sim/memory/PhysicalMemory.h"
#include "tests/DriverTestSupport.h"
#include "tools/run/StepObserver.h"

namespace {

using s3sim::tool::LockBoxChange;
using s3sim::tool::ObservedChange;
using s3sim::tool::StepObserver;
using s3sim::tool::StepScope;
using Reach = s3sim::tool::StepScope::Reach;

bool SameRecord(const s3sim::BootScriptRecord& a, const s3sim::BootScriptRecord& b) {
  return a.offset == b.offset && a.opcode == b.opcode && a.length == b.length && a.width == b.width &&
         a.count == b.count && a.address == b.address && a.data == b.data;
}

struct FullReading {
  s3sim::tool::TableImage table;
  s3sim::BootScriptDecodeResult decoded;
  std::vector<std::pair<s3sim::LockBoxRecordView, std::vector<uint8_t>>> boxes;
  std::optional<s3sim::ScriptTablePrivateData> smm;
};

FullReading ReadEverything(const s3sim::Platform& platform) {
  s3sim::SmramDebugView view(platform);  // the LockBox copies
  FullReading reading;
  reading.table = s3sim::tool::ReadTableImage(platform);
  if (!reading.table.bytes.empty()) reading.decoded = s3sim::tool::DecodeTableBytes(reading.table.bytes);
  for (const s3sim::LockBoxRecordView& view : platform.ReadLockBoxes().lockboxes) {
    std::vector<uint8_t> copy;
    if (platform.InsideSmram(view.smram_copy, view.length)) {
      const auto* first = s3sim::Phys<const uint8_t>(view.smram_copy);
      copy.assign(first, first + view.length);
    }
    reading.boxes.emplace_back(view, std::move(copy));
  }
  reading.smm = s3sim::ReadPrivateData(platform, s3sim::kPcdTokenBootScriptPrivateSmmData);
  return reading;
}

// Two full readings compared: records by their common prefix, which a rewind after a resume bounds (a
// record equal to one it replaced is still new); every LockBox copy byte by byte.
ObservedChange CompareReadings(const FullReading& before, const FullReading& after) {
  ObservedChange change;
  const auto& old_records = before.decoded.table.records;
  const auto& new_records = after.decoded.table.records;
  size_t prefix = 0;
  while (prefix < old_records.size() && prefix < new_records.size() &&
         SameRecord(old_records[prefix], new_records[prefix])) {
    ++prefix;
  }
  if (before.smm && after.smm && before.smm->back_from_s3 && !after.smm->back_from_s3 &&
      before.smm->boot_time_script_length >= 3) {
    size_t within = 0;
    while (within < old_records.size() &&
           old_records[within].offset + old_records[within].length <= before.smm->boot_time_script_length - 3) {
      ++within;
    }
    prefix = std::min(prefix, within);
    change.rewind = s3sim::tool::TableRewind{before.smm->boot_time_script_length, within};
  }
  change.records_dropped = old_records.size() - prefix;
  change.records_added.assign(new_records.begin() + static_cast<ptrdiff_t>(prefix), new_records.end());
  for (const auto& box : after.boxes) {
    const s3sim::LockBoxRecordView& view = box.first;
    const std::vector<uint8_t>& copy = box.second;
    auto old = std::find_if(before.boxes.begin(), before.boxes.end(), [&](const auto& kept) {
      return kept.first.record_address == view.record_address &&
             std::memcmp(&kept.first.guid, &view.guid, sizeof(EFI_GUID)) == 0;
    });
    LockBoxChange box_change;
    box_change.lockbox = view;
    if (old == before.boxes.end()) {
      change.lockbox_changes.push_back(box_change);
      continue;
    }
    box_change.kind = LockBoxChange::Kind::kChanged;
    if (old->first.attributes != view.attributes) box_change.old_attributes = old->first.attributes;
    for (size_t i = 0; i < std::min(old->second.size(), copy.size()); ++i) {
      if (old->second[i] == copy[i]) continue;
      ++box_change.changed_bytes;
      if (!box_change.changed_ranges.empty() && i - box_change.changed_ranges.back().second <= 8) {
        box_change.changed_ranges.back().second = i;
      } else if (box_change.changed_ranges.size() < s3sim::tool::kMaxListedRanges) {
        box_change.changed_ranges.push_back({i, i});
      }
    }
    if (box_change.old_attributes || box_change.changed_bytes != 0) change.lockbox_changes.push_back(box_change);
  }
  return change;
}

void ExpectSameView(const StepObserver& observer, const FullReading& full) {
  EXPECT_EQ(observer.Table().source, full.table.source);
  EXPECT_EQ(observer.Table().base, full.table.base);
  EXPECT_EQ(observer.Table().allocation, full.table.allocation);
  EXPECT_EQ(observer.Table().note, full.table.note);
  ASSERT_EQ(observer.Table().bytes, full.table.bytes);
  const auto& records = observer.Records();
  ASSERT_EQ(records.size(), full.decoded.table.records.size());
  for (size_t i = 0; i < records.size(); ++i) {
    ASSERT_TRUE(SameRecord(records[i], full.decoded.table.records[i])) << "record " << i;
  }
  EXPECT_EQ(observer.Decoded().table.table_length, full.decoded.table.table_length);
  EXPECT_EQ(observer.Decoded().table.terminated, full.decoded.table.terminated);
  EXPECT_EQ(observer.Decoded().table.end_offset, full.decoded.table.end_offset);
  ASSERT_EQ(observer.Decoded().error.has_value(), full.decoded.error.has_value());
  if (full.decoded.error) {
    EXPECT_EQ(s3sim::FormatBootScriptError(*observer.Decoded().error), s3sim::FormatBootScriptError(*full.decoded.error));
  }
}

void ExpectSameChange(const ObservedChange& seen, const ObservedChange& expected) {
  EXPECT_EQ(seen.records_dropped, expected.records_dropped);
  ASSERT_EQ(seen.records_added.size(), expected.records_added.size());
  for (size_t i = 0; i < seen.records_added.size(); ++i) {
    EXPECT_TRUE(SameRecord(seen.records_added[i], expected.records_added[i])) << "added record " << i;
  }
  ASSERT_EQ(seen.rewind.has_value(), expected.rewind.has_value());
  if (expected.rewind) EXPECT_EQ(seen.rewind->records_kept, expected.rewind->records_kept);
  ASSERT_EQ(seen.lockbox_changes.size(), expected.lockbox_changes.size());
  for (size_t i = 0; i < seen.lockbox_changes.size(); ++i) {
    const LockBoxChange& a = seen.lockbox_changes[i];
    const LockBoxChange& b = expected.lockbox_changes[i];
    EXPECT_EQ(a.kind, b.kind) << "LockBox change " << i;
    EXPECT_EQ(a.lockbox.record_address, b.lockbox.record_address) << "LockBox change " << i;
    EXPECT_EQ(a.old_attributes, b.old_attributes) << "LockBox change " << i;
    EXPECT_EQ(a.changed_bytes, b.changed_bytes) << "LockBox change " << i;
    EXPECT_EQ(a.changed_ranges, b.changed_ranges) << "LockBox change " << i;
  }
}

struct ScriptStep {
  std::string what;
  std::function<StepScope(s3sim::Platform&)> play;
};

class StepObserverTest : public drivertest::DriverTest {
 protected:
  static StepScope Request(s3sim::Platform& platform) {
    platform.SendCommand(drivertest::MakeCommand(s3sim::kSignatureAhci, drivertest::kBridge, drivertest::kController));
    return {.reach = Reach::kRequest, .copy_writes = &platform.LastSmiCopyWrites()};
  }
  // An operating-system write at an offset into the boot-time table as it stands now.
  static StepScope TableWrite(s3sim::Platform& platform, uint64_t offset, std::vector<uint8_t> bytes) {
    const auto table = s3sim::tool::LocateTableInMemory(platform);
    if (!table) ADD_FAILURE() << "no table to write into";
    return OsWrite(platform, table ? table->base + offset : 0, std::move(bytes));
  }
  static StepScope OsWrite(s3sim::Platform& platform, uint64_t address, std::vector<uint8_t> bytes) {
    platform.OsWrite(address, bytes);
    return {.reach = Reach::kOsWrite, .written_address = address, .written_length = bytes.size()};
  }
  static StepScope Phase(void (s3sim::Platform::*event)(), s3sim::Platform& platform) {
    (platform.*event)();
    return {};
  }
  static uint64_t BootInstance(const s3sim::Platform& platform) {
    return platform.PcdGet(s3sim::kPcdTokenBootScriptPrivateData);
  }

  // Plays the steps, checking the observer against full readings after each.
  void PlayAndCompare(s3sim::Platform& platform, const std::vector<ScriptStep>& steps) {
    StepObserver observer(platform);
    FullReading before = ReadEverything(platform);
    ExpectSameView(observer, before);
    for (const ScriptStep& step : steps) {
      SCOPED_TRACE(step.what);
      const StepScope scope = step.play(platform);
      const ObservedChange seen = observer.Update(scope);
      FullReading after = ReadEverything(platform);
      ExpectSameView(observer, after);
      ExpectSameChange(seen, CompareReadings(before, after));
      if (HasFatalFailure()) return;
      before = std::move(after);
    }
  }
};

TEST_P(StepObserverTest, IncrementalViewEqualsFullReadingAfterEveryStep) {
  s3sim::Platform& platform = LoadedPlatform();
  platform.EnableSmiCounters(true);
  std::vector<ScriptStep> steps;
  auto repeat = [&](int times, const std::string& what, std::function<StepScope(s3sim::Platform&)> play) {
    for (int i = 0; i < times; ++i) steps.push_back({what + " " + std::to_string(i), play});
  };
  auto once = [&](const std::string& what, std::function<StepScope(s3sim::Platform&)> play) {
    steps.push_back({what, std::move(play)});
  };
  // 100 boot-time requests: the table moves to a larger allocation twice.
  repeat(100, "boot-time request", Request);
  // A request's nine records take 193 bytes: request k begins at 13 + 193 k with a 20-byte record whose
  // one data byte is its last. Each write below is undone by the next but one, so the table reads again.
  once("write into a record's data", [](auto& p) { return TableWrite(p, 13 + 193 * 2 + 19, {0x5A}); });
  once("the same write again", [](auto& p) { return TableWrite(p, 13 + 193 * 2 + 19, {0x5A}); });
  // A record length of 0 stops the walk there; a request then appends behind records no one can read.
  once("break a record's length", [](auto& p) { return TableWrite(p, 13 + 193 * 5 + 2, {0x00}); });
  once("request behind the fault", Request);
  once("repair the length", [](auto& p) { return TableWrite(p, 13 + 193 * 5 + 2, {20}); });
  // The header, the first record and the instance's bytes in use (cut back to two requests' records).
  once("write the header's TableLength", [](auto& p) { return TableWrite(p, 5, {0xFF, 0, 0, 0}); });
  once("put the header back", [](auto& p) { return TableWrite(p, 5, {0, 0, 0, 0}); });
  once("break the header's opcode", [](auto& p) { return TableWrite(p, 0, {0xAB}); });
  once("repair the header's opcode", [](auto& p) { return TableWrite(p, 0, {0xAA}); });
  once("break the first record", [](auto& p) { return TableWrite(p, 13, {0x03, 0x00}); });
  once("repair the first record", [](auto& p) { return TableWrite(p, 13, {0x04, 0x00}); });
  once("cut the bytes in use", [](auto& p) { return OsWrite(p, BootInstance(p) + 8, {(13 + 386) & 0xFF, (13 + 386) >> 8}); });
  repeat(2, "request on the cut table", Request);
  // The lock; requests into the LockBox copy, one of them followed without the SMI's stores.
  once("end of DXE", [](auto& p) { return Phase(&s3sim::Platform::EndOfDxe, p); });
  once("DXE SMM ready-to-lock", [](auto& p) { return Phase(&s3sim::Platform::DxeSmmReadyToLock, p); });
  once("SMM ready-to-lock", [](auto& p) { return Phase(&s3sim::Platform::SmmReadyToLock, p); });
  repeat(20, "request after the lock", Request);
  once("request, stores not known", [](auto& p) {
    StepScope scope = Request(p);
    scope.copy_writes = nullptr;
    return scope;
  });
  once("write into the table in memory", [](auto& p) { return TableWrite(p, 0x300, {0xFF, 0xFF}); });
  // A resume, then the first record after it rewinds the table to the boot-time script.
  once("exit boot services", [](auto& p) { return Phase(&s3sim::Platform::ExitBootServices, p); });
  // Replayed at the resume, then dropped by the rewind and overwritten by records of other registers.
  once("request after exit boot services", [](auto& p) {
    p.SendCommand(drivertest::MakeCommand(s3sim::kSignatureAhci, drivertest::kAbsent, drivertest::kController));
    return StepScope{.reach = Reach::kRequest, .copy_writes = &p.LastSmiCopyWrites()};
  });
  once("S3 entry", [](auto& p) { return Phase(&s3sim::Platform::S3Entry, p); });
  once("power loss", [](auto& p) { return Phase(&s3sim::Platform::PowerLoss, p); });
  once("resume", [](auto& p) {
    p.S3Resume();
    return StepScope{};
  });
  repeat(3, "request after the resume", Request);
  // Until the reserve is full and requests are refused.
  repeat(300, "request until the room runs out", Request);
  PlayAndCompare(platform, steps);
}

INSTANTIATE_TEST_SUITE_P(Images, StepObserverTest, testing::ValuesIn(drivertest::kBothImages), drivertest::ImageName);

}  // namespace
