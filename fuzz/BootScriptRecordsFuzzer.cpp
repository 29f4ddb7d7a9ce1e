// SPDX-License-Identifier: BSD-2-Clause
// libFuzzer harness for the resume path's replay, structure-aware: the input is read as a list of write
// records (kind, width code, count, location, data), which the harness encodes into a closed table with
// its own few lines (fuzz/ReplaySupport.h gives the layout), not with the project's writer or reader.
// Every such table is well formed and every record in it can run, so the resume path must accept it and
// make exactly the writes the list stands for, record after record, in order: a reader that dropped,
// added, reordered or misread a record fails here whatever it reports about itself.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/ReplaySupport.h"

namespace {

using replayfuzz::Finding;
using replayfuzz::Write;

constexpr size_t kMaxRecords = 512;

struct OwnRecord {
  bool pci = false;
  uint32_t width = 0;
  uint32_t count = 0;
  uint64_t address = 0;
  std::vector<uint8_t> data;  // count items of n bytes
};

void Put(std::vector<uint8_t>& out, uint64_t value, unsigned size) {
  for (unsigned i = 0; i < size; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// The header, the records and the terminate record, with the header's length through the terminate record.
std::vector<uint8_t> Encode(const std::vector<OwnRecord>& records, std::vector<uint64_t>& offsets) {
  std::vector<uint8_t> body;
  for (const OwnRecord& r : records) {
    offsets.push_back(13 + body.size());
    Put(body, r.pci ? 4 : 2, 2);
    Put(body, 19 + r.data.size(), 1);
    Put(body, r.width, 4);
    Put(body, r.count, 4);
    Put(body, r.address, 8);
    body.insert(body.end(), r.data.begin(), r.data.end());
  }
  std::vector<uint8_t> table;
  Put(table, 0xAA, 2);
  Put(table, 13, 1);
  Put(table, 1, 2);
  Put(table, 13 + body.size() + 3, 4);
  Put(table, 0, 4);
  table.insert(table.end(), body.begin(), body.end());
  Put(table, 0xFF, 2);
  Put(table, 3, 1);
  return table;
}

std::vector<Write> WritesOf(const OwnRecord& r) {
  const unsigned n = 1u << (r.width & 3);
  std::vector<Write> writes;
  for (uint32_t i = 0; i < r.count; ++i) {
    const uint64_t step = r.width >= 4 && r.width <= 7 ? 0 : uint64_t{i} * n;
    const size_t data = r.width >= 8 ? 0 : size_t{i} * n;
    uint64_t value = 0;
    for (unsigned b = 0; b < n; ++b) value |= uint64_t{r.data[data + b]} << (8 * b);
    writes.push_back({r.pci, r.address + step, n, value});
  }
  return writes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static replayfuzz::ReplayPlatform replay;
  FuzzedDataProvider input(data, size);
  std::vector<OwnRecord> records;
  size_t table_size = 13 + 3;
  while (input.remaining_bytes() > 0 && records.size() < kMaxRecords) {
    OwnRecord r;
    r.pci = input.ConsumeBool();
    r.width = input.ConsumeIntegralInRange<uint32_t>(0, 11);
    const unsigned n = 1u << (r.width & 3);
    r.count = input.ConsumeIntegralInRange<uint32_t>(1, (255 - 19) / n);
    const uint64_t span = r.width >= 4 && r.width <= 7 ? n : uint64_t{r.count} * n;
    if (r.pci) {
      if (span > 256) continue;
      const uint64_t bus = input.ConsumeIntegral<uint8_t>();
      const uint64_t device = input.ConsumeIntegralInRange<uint64_t>(0, 31);
      const uint64_t function = input.ConsumeIntegralInRange<uint64_t>(0, 7);
      const uint64_t reg = input.ConsumeIntegralInRange<uint64_t>(0, 256 - span);
      r.address = (bus << 24) | (device << 16) | (function << 8) | reg;
    } else {
      r.address = input.ConsumeIntegral<uint64_t>();
      if (r.address > UINT64_MAX - span || !replay.platform->OutsideSmram(r.address, span)) continue;
    }
    r.data = input.ConsumeBytes<uint8_t>(size_t{r.count} * n);
    r.data.resize(size_t{r.count} * n, 0);
    if (table_size + 19 + r.data.size() > replay.copy_length) break;
    table_size += 19 + r.data.size();
    records.push_back(std::move(r));
  }

  std::vector<uint64_t> offsets;
  // The copy and the LockBox queue lie in SMRAM: placed and replayed through a view.
  s3sim::SmramDebugView view(*replay.platform);
  replay.Place(Encode(records, offsets));
  replayfuzz::LoggingTarget target = replay.Target();
  const s3sim::ResumeReport report = s3sim::RunS3Resume(*replay.platform->Smst(), target);
  replayfuzz::ReplayPlatform::CheckRestores(report, target);
  if (!report.ok()) Finding("the resume refused a well-formed table of " + std::to_string(records.size()) +
                            " records that can all run: " + *report.error);
  if (!report.skipped.empty()) Finding("the resume skipped a record that names a possible function");
  if (report.replayed.size() != records.size()) {
    Finding("the resume ran " + std::to_string(report.replayed.size()) + " of the table's " +
            std::to_string(records.size()) + " records");
  }
  for (size_t i = 0; i < records.size(); ++i) {
    if (report.replayed[i].offset != offsets[i]) {
      Finding("the resume ran record " + std::to_string(i) + " at offset " + std::to_string(report.replayed[i].offset) +
              ", where it stands at " + std::to_string(offsets[i]));
    }
  }
  std::vector<Write> expected;
  for (const OwnRecord& r : records) {
    const std::vector<Write> writes = WritesOf(r);
    expected.insert(expected.end(), writes.begin(), writes.end());
  }
  const std::vector<Write> writes = target.writes;
  if (writes != expected) {
    size_t first = 0;
    while (first < writes.size() && first < expected.size() && writes[first] == expected[first]) ++first;
    Finding("the replay made " + std::to_string(writes.size()) + " writes where the records hold " +
            std::to_string(expected.size()) + "; they part at write " + std::to_string(first) + ": " +
            (first < writes.size() ? writes[first].Describe() : "(none)") + " against " +
            (first < expected.size() ? expected[first].Describe() : "(none)"));
  }
  if (!replay.platform->Violations().empty()) Finding("platform misuse: " + replay.platform->Violations().front());
  return 0;
}
