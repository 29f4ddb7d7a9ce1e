// SPDX-License-Identifier: BSD-2-Clause
#include "tools/run/StepObserver.h"

#include <algorithm>
#include <cstring>


namespace s3sim::tool {
namespace {

constexpr uint64_t kHeaderSize = sizeof(BootScriptTableHeaderLayout);

// The SMRAM copies compared step by step; a copy larger than this is compared by its attributes only.
constexpr uint64_t kMaxComparedCopy = 16u << 20;

// Bytes a few apart belong to one update (a record's unchanged bytes sit among its changed ones).
constexpr size_t kRangeGap = 8;

bool SameGuid(const EFI_GUID& a, const EFI_GUID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

bool SameRecord(const BootScriptRecord& a, const BootScriptRecord& b) {
  return a.offset == b.offset && a.opcode == b.opcode && a.length == b.length && a.width == b.width &&
         a.count == b.count && a.address == b.address && a.data == b.data;
}

uint64_t RecordEnd(const BootScriptRecord& record) { return uint64_t{record.offset} + record.length; }

// The offset of the first byte from `from` on where the two buffers differ, or `length` when none does.
// Whole pages are compared with memcmp; only a page that differs is walked byte by byte.
uint64_t FirstDifference(const uint8_t* a, const uint8_t* b, uint64_t from, uint64_t length) {
  for (uint64_t at = from; at < length;) {
    const uint64_t n = std::min<uint64_t>(kPageSize, length - at);
    if (std::memcmp(a + at, b + at, n) != 0) {
      while (a[at] == b[at]) ++at;
      return at;
    }
    at += n;
  }
  return length;
}

// Collects the changed bytes of a copy, offered in ascending order, into the change's ranges.
void NoteChangedByte(LockBoxChange& change, uint64_t at) {
  ++change.changed_bytes;
  if (!change.changed_ranges.empty() && at - change.changed_ranges.back().second <= kRangeGap) {
    change.changed_ranges.back().second = at;
  } else if (change.changed_ranges.size() < kMaxListedRanges) {
    change.changed_ranges.push_back({at, at});
  }
}

// Compares the kept copy with the live one over every byte they share, then keeps the live one.
void CompareWholeCopy(std::vector<uint8_t>& kept, const uint8_t* live, uint64_t live_length, LockBoxChange& change) {
  const uint64_t shared = std::min<uint64_t>(kept.size(), live_length);
  for (uint64_t at = FirstDifference(kept.data(), live, 0, shared); at < shared;
       at = FirstDifference(kept.data(), live, at + 1, shared)) {
    NoteChangedByte(change, at);
  }
  kept.assign(live, live + live_length);
}

// Compares, and takes into the kept copy, only the bytes an SMI stored into the copy at `copy_address`.
void CompareStoredBytes(std::vector<uint8_t>& kept, const uint8_t* live, uint64_t copy_address,
                        const SmiCopyWrites& writes, LockBoxChange& change) {
  std::vector<std::pair<uint64_t, uint64_t>> ranges;  // [first, end) within the copy
  const uint64_t size = kept.size();
  for (const SmiCopyWrites::Range& write : writes.ranges) {
    if (write.length == 0 || write.address >= copy_address + size || write.address + write.length <= copy_address) {
      continue;
    }
    const uint64_t first = write.address > copy_address ? write.address - copy_address : 0;
    ranges.push_back({first, std::min(size, write.address + write.length - copy_address)});
  }
  std::sort(ranges.begin(), ranges.end());
  uint64_t done = 0;  // every byte below this has been compared
  for (auto [first, end] : ranges) {
    for (uint64_t at = std::max(first, done); at < end; ++at) {
      if (kept[at] == live[at]) continue;
      NoteChangedByte(change, at);
      kept[at] = live[at];
    }
    done = std::max(done, end);
  }
}

}  // namespace

StepObserver::StepObserver(const Platform& platform) : platform_(platform) { Update({}); }

ObservedChange StepObserver::Update(const StepScope& scope) {
  SmramDebugView smram(platform_);  // the SMM instance and the LockBox copies
  ObservedChange change;
  const std::optional<ScriptTablePrivateData> smm_before = smm_data_;
  boot_data_ = ReadPrivateData(platform_, kPcdTokenBootScriptPrivateData);
  smm_data_ = ReadPrivateData(platform_, kPcdTokenBootScriptPrivateSmmData);
  UpdateTable(scope, smm_before, change);
  UpdateLockBoxes(scope, change);
  return change;
}

uint64_t StepObserver::UnchangedBytes(const StepScope& scope, const TableLocation& now) const {
  const std::vector<uint8_t>& kept = table_.bytes;
  if (kept.size() < kHeaderSize || now.length < kHeaderSize) return 0;
  const uint8_t* live = PublishedBytes(now.bytes_at, now.length).data();
  auto compared = [&] { return FirstDifference(kept.data(), live, kHeaderSize, std::min<uint64_t>(kept.size(), now.length)); };
  if (now.image.source != table_.source || now.image.base != table_.base ||
      now.image.allocation != table_.allocation || now.bytes_at != table_at_) {
    return compared();
  }
  // The lowest offset past the header that a write of [address, address + length) reached in the kept bytes.
  uint64_t unchanged = kept.size();
  auto written = [&](uint64_t address, uint64_t length) {
    if (length == 0 || address >= table_at_ + kept.size() || address + length <= table_at_ + kHeaderSize) return;
    unchanged = std::min(unchanged, std::max(address - std::min(address, table_at_), kHeaderSize));
  };
  switch (scope.reach) {
    case StepScope::Reach::kNothing:
      return unchanged;
    case StepScope::Reach::kOsWrite:
      // A LockBox copy lies in SMRAM, which no write of the operating system reaches.
      if (table_.source == TableSource::kMemory) written(scope.written_address, scope.written_length);
      return unchanged;
    case StepScope::Reach::kRequest:
      // The boot-time table is appended to; once in the LockBox its copy is trapped store by store.
      if (table_.source == TableSource::kMemory) return unchanged;
      if (scope.copy_writes == nullptr || !scope.copy_writes->complete) return compared();
      for (const SmiCopyWrites::Range& range : scope.copy_writes->ranges) written(range.address, range.length);
      return unchanged;
    case StepScope::Reach::kAnything:
      break;
  }
  return compared();
}

void StepObserver::UpdateTable(const StepScope& scope, const std::optional<ScriptTablePrivateData>& smm_before,
                               ObservedChange& change) {
  TableLocation now = LocateTableImage(platform_);
  if (PublishedBytes(now.bytes_at, now.length).empty()) now.length = 0;  // nothing there to read
  const uint64_t unchanged = std::min(UnchangedBytes(scope, now), now.length);
  const uint8_t* live = PublishedBytes(now.bytes_at, now.length).data();
  uint32_t header_length = 0;
  if (now.length >= kHeaderSize) {
    std::memcpy(&header_length, live + offsetof(BootScriptTableHeaderLayout, table_length), sizeof header_length);
  }

  // The records that end within the unchanged bytes and within the new bound are as they were; the walk
  // goes on behind the last of them. Records lie in offset order, end to end.
  std::vector<BootScriptRecord>& records = decoded_.table.records;
  const uint64_t bound = header_length != 0 ? header_length : now.length;
  const uint64_t kept_end = std::min(unchanged, bound);
  size_t kept = static_cast<size_t>(
      std::partition_point(records.begin(), records.end(),
                           [&](const BootScriptRecord& record) { return RecordEnd(record) <= kept_end; }) -
      records.begin());
  const uint64_t resume = kept != 0 ? RecordEnd(records[kept - 1]) : kHeaderSize;

  std::vector<uint8_t>& bytes = table_.bytes;
  bytes.resize(kept != 0 ? resume : 0);
  if (!bytes.empty()) std::memcpy(bytes.data(), live, kHeaderSize);
  if (now.length > bytes.size()) bytes.insert(bytes.end(), live + bytes.size(), live + now.length);

  BootScriptDecodeResult tail;
  if (!bytes.empty()) tail = DecodeBootScriptFrom(bytes, resume, {.require_terminate = header_length != 0});
  // A header that no longer reads leaves no record of the table standing.
  if (bytes.empty() || (tail.error && tail.error->offset < kHeaderSize)) kept = 0;

  size_t prefix = kept;
  for (size_t i = 0; prefix < records.size() && i < tail.table.records.size() &&
                     SameRecord(records[prefix], tail.table.records[i]);
       ++i) {
    ++prefix;
  }
  // The first record after an S3 resume rewinds the table to the boot-time script and then lands behind
  // it; a record equal to one it replaced is still a new record, so the rewind point bounds the prefix.
  if (smm_before && smm_data_ && smm_before->back_from_s3 && !smm_data_->back_from_s3 &&
      smm_before->boot_time_script_length >= 3) {
    const uint64_t boot_script_end = smm_before->boot_time_script_length - 3;
    const size_t within = static_cast<size_t>(
        std::partition_point(records.begin(), records.end(),
                             [&](const BootScriptRecord& record) { return RecordEnd(record) <= boot_script_end; }) -
        records.begin());
    prefix = std::min(prefix, within);
    change.rewind = TableRewind{smm_before->boot_time_script_length, within};
  }
  change.records_dropped = records.size() - prefix;
  for (size_t i = prefix; i < kept; ++i) change.records_added.push_back(records[i]);
  const size_t tail_from = prefix > kept ? prefix - kept : 0;
  change.records_added.insert(change.records_added.end(), tail.table.records.begin() + static_cast<ptrdiff_t>(tail_from),
                              tail.table.records.end());

  records.resize(kept);
  records.insert(records.end(), std::make_move_iterator(tail.table.records.begin()),
                 std::make_move_iterator(tail.table.records.end()));
  decoded_.table.version = tail.table.version;
  decoded_.table.table_length = tail.table.table_length;
  decoded_.table.terminated = tail.table.terminated;
  decoded_.table.end_offset = tail.table.end_offset;
  decoded_.error = std::move(tail.error);
  table_.source = now.image.source;
  table_.base = now.image.base;
  table_.allocation = now.image.allocation;
  table_.note = std::move(now.image.note);
  table_at_ = now.bytes_at;
}

void StepObserver::UpdateLockBoxes(const StepScope& scope, ObservedChange& change) {
  const ResumeReport boxes = platform_.ReadLockBoxes();
  std::vector<LockBoxState> now;
  now.reserve(boxes.lockboxes.size());
  for (const LockBoxRecordView& view : boxes.lockboxes) {
    LockBoxState state{view, {}};
    const bool compared = view.length <= kMaxComparedCopy && InSmramRegion(view.smram_copy, view.length);
    const uint8_t* live = compared ? PublishedBytes(view.smram_copy, view.length).data() : nullptr;
    auto old = std::find_if(lockboxes_.begin(), lockboxes_.end(), [&](const LockBoxState& kept) {
      return kept.view.record_address == view.record_address && SameGuid(kept.view.guid, view.guid);
    });
    if (old == lockboxes_.end()) {
      if (compared) state.copy.assign(live, live + view.length);
      LockBoxChange saved;
      saved.kind = LockBoxChange::Kind::kSaved;
      saved.lockbox = view;
      change.lockbox_changes.push_back(std::move(saved));
      now.push_back(std::move(state));
      continue;
    }
    LockBoxChange changed;
    changed.kind = LockBoxChange::Kind::kChanged;
    changed.lockbox = view;
    if (old->view.attributes != view.attributes) changed.old_attributes = old->view.attributes;
    const bool same_copy = old->view.smram_copy == view.smram_copy && old->view.length == view.length;
    if (compared) {
      state.copy = std::move(old->copy);
      if (same_copy && (scope.reach == StepScope::Reach::kNothing || scope.reach == StepScope::Reach::kOsWrite)) {
        // Nothing that runs in such a step writes SMRAM.
      } else if (same_copy && scope.reach == StepScope::Reach::kRequest && scope.copy_writes != nullptr &&
                 scope.copy_writes->complete) {
        CompareStoredBytes(state.copy, live, view.smram_copy, *scope.copy_writes, changed);
      } else {
        CompareWholeCopy(state.copy, live, view.length, changed);
      }
    }
    if (changed.old_attributes || changed.changed_bytes != 0) change.lockbox_changes.push_back(std::move(changed));
    now.push_back(std::move(state));
  }
  lockboxes_ = std::move(now);
}

}  // namespace s3sim::tool
