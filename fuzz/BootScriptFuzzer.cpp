// SPDX-License-Identifier: BSD-2-Clause
// libFuzzer harness for the boot-script reader and the resume path's replay. The input is a table's
// bytes, as they might stand in the table's LockBox copy in SMRAM after anything went wrong.
//
//   1. The reader decodes the bytes as the resume path (a closed table) and as s3sim decode (a table
//      that may never have been closed) would; what it returns must describe the bytes: records in
//      order, each within the bytes, data of the size its width and count give.
//   2. The bytes replace the table's LockBox copy of a platform past exit boot services and the whole
//      resume path runs on them. It must refuse or replay without writing into SMRAM or outside a
//      function's configuration header. A refused table gets no write; when it replays, the harness reads
//      the bytes itself, with a decoder of its own that shares nothing with the reader: the records the
//      resume ran must chain from the header to the terminate record at the header's length, and every
//      write must be one the record at that offset stands for, in order.
// The platform is built once per process. The replay writes go to a recording target, not to memory,
// so no input changes what the next one finds.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "fuzz/ReplaySupport.h"
#include "sim/s3/BootScriptReader.h"
#include "sim/probe/CaptureModel.h"
#include "sim/memory/PhysicalMemory.h"
#include "sim/Platform.h"
#include "sim/s3/S3ResumePath.h"
#include "sim/probe/TableAgreement.h"
#include "sim/memory/Violations.h"

namespace {

using replayfuzz::Finding;

void CheckDecode(std::span<const uint8_t> bytes, bool require_terminate, bool read_other_opcodes = false) {
  const s3sim::BootScriptDecodeResult result = s3sim::DecodeBootScript(
      bytes, {.require_terminate = require_terminate, .read_other_opcodes = read_other_opcodes});
  uint64_t previous_end = 13;
  for (const s3sim::BootScriptRecord& record : result.table.records) {
    if (record.offset < previous_end || record.offset > bytes.size() || record.length > bytes.size() - record.offset) {
      Finding("record at " + std::to_string(record.offset) + " (length " + std::to_string(record.length) +
              ") does not follow the previous one within the " + std::to_string(bytes.size()) + " bytes");
    }
    if (!s3sim::IsBootScriptWrite(record.opcode) && (!read_other_opcodes || record.data.size() + 3 != record.length)) {
      Finding("record of opcode " + std::to_string(record.opcode) + " at " + std::to_string(record.offset) +
              (read_other_opcodes ? " does not carry the bytes its Length counts" : " was read without read_other_opcodes"));
    }
    if (s3sim::IsBootScriptWrite(record.opcode)) {
      const uint64_t data = uint64_t{record.count} * s3sim::BootScriptWidthBytes(record.width);
      if (record.data.size() != data || 19 + data > record.length) {
        Finding("write record at " + std::to_string(record.offset) + " holds " + std::to_string(record.data.size()) +
                " data bytes for count " + std::to_string(record.count));
      }
    }
    previous_end = uint64_t{record.offset} + record.length;
  }
  if (result.table.end_offset > bytes.size()) {
    Finding("the decoded table ends past the bytes given");
  }
  if (result.ok() && require_terminate &&
      (!result.table.terminated || result.table.end_offset != result.table.table_length)) {
    Finding("a closed table decoded without its terminate record at its header's length");
  }
}

// The replay of arbitrary bytes, judged by the harness's own reading of them (fuzz/ReplaySupport.h):
// the records the resume reports, replayed or skipped, must chain from the header through each record's
// Length to a terminate record standing at the header's TableLength, and every write the replay made must
// be, in order, one of the accesses the write record at that offset stands for.
void CheckAgainstOwnReading(std::span<const uint8_t> copy, const s3sim::ResumeReport& report,
                            const std::vector<replayfuzz::Write>& writes) {
  using replayfuzz::Field;
  std::vector<uint64_t> offsets;
  for (const s3sim::BootScriptRecordView& record : report.replayed) offsets.push_back(record.offset);
  for (const s3sim::BootScriptError& skipped : report.skipped) offsets.push_back(skipped.offset);
  std::sort(offsets.begin(), offsets.end());
  if (copy.size() < 13 || Field(copy, 0, 2) != 0xAA || Field(copy, 2, 1) != 13) {
    Finding("the resume replayed a table whose header is not a boot-script header");
  }
  std::vector<replayfuzz::Write> expected;
  uint64_t at = 13;
  size_t skipped = 0;
  for (uint64_t offset : offsets) {
    if (offset != at) {
      Finding("the resume ran a record at offset " + std::to_string(offset) + " where the records chain to " +
              std::to_string(at));
    }
    const std::optional<std::vector<replayfuzz::Write>> own = replayfuzz::WritesOfRecordAt(copy, offset);
    if (!own) Finding("the resume ran a record at offset " + std::to_string(offset) + " that is no write record");
    if (replayfuzz::NamesNoFunction(copy, offset)) {
      ++skipped;
    } else {
      expected.insert(expected.end(), own->begin(), own->end());
    }
    at = offset + Field(copy, offset + 2, 1);
  }
  if (skipped != report.skipped.size()) Finding("the resume skipped a record that names a possible function");
  if (at > copy.size() - 3 || Field(copy, at, 2) != 0xFF || Field(copy, at + 2, 1) != 3 ||
      at + 3 != Field(copy, 5, 4)) {
    Finding("the records the resume ran end at offset " + std::to_string(at) +
            ", where no terminate record closes the table at its header's length");
  }
  if (writes != expected) {
    const size_t n = std::min(writes.size(), expected.size());
    size_t first = 0;
    while (first < n && writes[first] == expected[first]) ++first;
    Finding("the replay made " + std::to_string(writes.size()) + " writes where the records hold " +
            std::to_string(expected.size()) + "; they part at write " + std::to_string(first) + ": " +
            (first < writes.size() ? writes[first].Describe() : "(none)") + " against " +
            (first < expected.size() ? expected[first].Describe() : "(none)"));
  }
}

void CheckReplay(std::span<const uint8_t> bytes) {
  static replayfuzz::ReplayPlatform replay;
  // The copy and the LockBox queue lie in SMRAM: the input goes in, and the resume path and the checks
  // read it, as the platform's own code does, through a view.
  s3sim::SmramDebugView view(*replay.platform);
  replay.Place(bytes);

  replayfuzz::LoggingTarget target = replay.Target();
  const s3sim::ResumeReport report = s3sim::RunS3Resume(*replay.platform->Smst(), target);
  replayfuzz::ReplayPlatform::CheckRestores(report, target);
  const std::span<const uint8_t> copy(replay.copy, replay.copy_length);
  if (report.ok()) {
    CheckAgainstOwnReading(copy, report, target.writes);
  } else if (!target.writes.empty()) {
    Finding("a refused resume wrote: " + *report.error);
  }
  if (!replay.platform->Violations().empty()) {
    Finding("platform misuse: " + replay.platform->Violations().front());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  CheckDecode(bytes, true);
  CheckDecode(bytes, false);
  CheckDecode(bytes, false, /*read_other_opcodes=*/true);
  CheckReplay(bytes);
  return 0;
}
