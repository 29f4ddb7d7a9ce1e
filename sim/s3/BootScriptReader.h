// SPDX-License-Identifier: BSD-2-Clause
// Reads a boot-script table by its published layout: the 13-byte header, records of {OpCode, Length, ...},
// the terminate record. Used by the resume path (to replay), by s3sim decode and by the fuzzers. Every read
// is bounds-checked against the bytes given; a malformed table gives an error naming the offset.
//
//   +0  header     OpCode 0x00AA | Length 13 | Version 1 | TableLength | Reserved
//   +13 record     OpCode 2 or 4 | Length 19 + count * n | Width | Count | Address | data (count * n bytes)
//   ... record ...
//   +k  terminate  OpCode 0x00FF | Length 3          (k + 3 == TableLength once the table is closed)
#ifndef SATA_S3_SIM_S3_BOOT_SCRIPT_READER_H_
#define SATA_S3_SIM_S3_BOOT_SCRIPT_READER_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sim/s3/PublishedLayouts.h"

namespace s3sim {

inline constexpr uint32_t kBootScriptMaxWidthCode = 11;  // 0..3 plain, 4..7 FIFO, 8..11 fill

struct BootScriptRecordView;

// A write record with its own copy of the data, for callers that keep records after the table's bytes
// have changed or gone (tests, traces, reports). Read with read_other_opcodes, a record of another opcode
// has only its offset, opcode and length known, and the bytes after its 3-byte OpCode and Length in data.
struct BootScriptRecord {
  uint32_t offset = 0;  // from the table's first byte
  uint16_t opcode = 0;
  uint8_t length = 0;
  uint32_t width = 0;
  uint32_t count = 0;
  uint64_t address = 0;
  std::vector<uint8_t> data;  // count * (1 << (width & 3)) bytes
  // A view of this record, valid while the record is.
  operator BootScriptRecordView() const;
};

// A write record as it stands in a table's bytes: the same fields, the data a view of those bytes, valid
// as long as they are. Reading a table this way costs no allocation per record.
struct BootScriptRecordView {
  uint32_t offset = 0;
  uint16_t opcode = 0;
  uint8_t length = 0;
  uint32_t width = 0;
  uint32_t count = 0;
  uint64_t address = 0;
  std::span<const uint8_t> data;
  BootScriptRecord ToRecord() const {
    return {offset, opcode, length, width, count, address, std::vector<uint8_t>(data.begin(), data.end())};
  }
};

inline BootScriptRecord::operator BootScriptRecordView() const {
  return {offset, opcode, length, width, count, address, data};
}

inline bool IsBootScriptWrite(uint16_t opcode) {
  return opcode == kBootScriptMemWriteOpcode || opcode == kBootScriptPciCfgWriteOpcode;
}

struct BootScriptTable {
  uint16_t version = 0;
  uint32_t table_length = 0;  // the header's TableLength: 0 while the table has never been closed
  std::vector<BootScriptRecord> records;  // in table order, header and terminate not included
  bool terminated = false;                // a terminate record was reached
  uint32_t end_offset = 0;                // offset just past the terminate record (or the last record)
};

struct BootScriptError {
  uint32_t offset = 0;
  std::string message;  // what is wrong at that offset
};
std::string FormatBootScriptError(const BootScriptError& error);  // "offset 0x1f: record length 0"

struct BootScriptDecodeResult {
  BootScriptTable table;            // everything read before an error
  std::optional<BootScriptError> error;
  bool ok() const { return !error.has_value(); }
};

struct BootScriptDecodeOptions {
  // The resume path requires a closed table (header TableLength set, a terminate record within it).
  // s3sim decode of a boot-time table (never closed) accepts records up to the end of the bytes.
  bool require_terminate = true;
  // The resume path runs every record and refuses one it cannot run. s3sim decode lists a table dumped
  // from any machine, whose records of other opcodes (I/O writes, stalls, polls, dispatches) it passes
  // over by their Length; only lengths that do not add up stop it.
  bool read_other_opcodes = false;
};

// Reads a table one record at a time and keeps nothing: the header when constructed, then each write
// record by Next as a view of the bytes given. The header's TableLength, when set, bounds the records and
// must end exactly with the terminate record; when it is 0 (a table never closed) the bytes given bound
// them and a terminate record, if one comes, ends the table. Next returns false at the end: a terminate
// record, the end of an open table, or the first fault (error()); the header's faults show before the
// first Next. With `start`, the records begin there (see DecodeBootScriptFrom) instead of behind the header.
class BootScriptCursor {
 public:
  explicit BootScriptCursor(std::span<const uint8_t> bytes, BootScriptDecodeOptions options = {});
  BootScriptCursor(std::span<const uint8_t> bytes, uint64_t start, BootScriptDecodeOptions options = {});
  bool Next(BootScriptRecordView& record);

  uint16_t version() const { return version_; }
  uint32_t table_length() const { return table_length_; }
  bool terminated() const { return terminated_; }
  uint32_t end_offset() const { return end_offset_; }
  const std::optional<BootScriptError>& error() const { return error_; }

 private:
  bool NextChecked(BootScriptRecordView& record);
  bool Fail(uint64_t offset, std::string message);
  std::string LimitName() const;  // how errors name the bound of the records

  std::span<const uint8_t> bytes_;
  bool require_terminate_ = true;
  bool read_other_opcodes_ = false;
  uint64_t limit_ = 0;
  uint64_t offset_ = 0;
  bool done_ = false;
  uint16_t version_ = 0;
  uint32_t table_length_ = 0;
  bool terminated_ = false;
  uint32_t end_offset_ = 0;
  std::optional<BootScriptError> error_;
};

// Decodes the whole table with BootScriptCursor, each record copied out; stops at the first fault.
BootScriptDecodeResult DecodeBootScript(std::span<const uint8_t> bytes, BootScriptDecodeOptions options = {});

// The same walk begun at `start`, a record boundary the caller already knows (the end of the records it read
// before from bytes that have not changed since): the header is read and checked as above, the records
// before `start` are neither read nor returned, and everything from `start` on is decoded, bounded and
// faulted exactly as DecodeBootScript would. A start at or past the bound reads no record. This keeps the
// cost of following a table that grows in proportion to what it gained.
BootScriptDecodeResult DecodeBootScriptFrom(std::span<const uint8_t> bytes, uint64_t start,
                                            BootScriptDecodeOptions options = {});

// The n of a width code: 1 << (width & 3).
inline unsigned BootScriptWidthBytes(uint32_t width) { return 1u << (width & 3u); }

// How a write record steps through its count accesses.
enum class BootScriptAccessMode {
  kPlain,  // codes 0..3: address and data advance by n each access
  kFifo,   // codes 4..7: the same address every access, data advance
  kFill,   // codes 8..11: address advances, the first n data bytes are written every time
};
inline BootScriptAccessMode BootScriptAccessModeOf(uint32_t width) {
  return width >= 8 ? BootScriptAccessMode::kFill
                    : width >= 4 ? BootScriptAccessMode::kFifo : BootScriptAccessMode::kPlain;
}

// An S3_BOOT_SCRIPT_LIB_PCI_ADDRESS taken apart: bus 31..24, device 23..16, function 15..8, register 7..0.
struct BootScriptPciAddress {
  uint8_t bus = 0;
  uint8_t device = 0;
  uint8_t function = 0;
  uint8_t reg = 0;
  uint32_t upper = 0;  // bits 63..32, zero in every record this system makes
};
inline BootScriptPciAddress DecodeBootScriptPciAddress(uint64_t address) {
  return {static_cast<uint8_t>(address >> 24), static_cast<uint8_t>(address >> 16),
          static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address), static_cast<uint32_t>(address >> 32)};
}

// The records of one table held by their offsets into one shared copy of its bytes: what a resume
// replayed, kept without a copy of each record. Element access reads the record again from that copy,
// which no one can change, so the list stays true after the table it came from has moved on.
class BootScriptRecordList {
 public:
  BootScriptRecordList() = default;
  explicit BootScriptRecordList(std::shared_ptr<const std::vector<uint8_t>> table) : table_(std::move(table)) {}

  // Adds a record read from this list's table; a view of other bytes is a fault of the caller.
  [[gnu::always_inline]] void Append(const BootScriptRecordView& record) {
    const bool inside = table_ && record.offset <= table_->size() &&
                        table_->size() - record.offset >= sizeof(BootScriptWriteLayout) + record.data.size() &&
                        record.data.data() == table_->data() + record.offset + sizeof(BootScriptWriteLayout);
    if (!inside) __builtin_trap();
    offsets_.push_back(record.offset);
  }
  void Reserve(size_t records) { offsets_.reserve(records); }

  size_t size() const { return offsets_.size(); }
  bool empty() const { return offsets_.empty(); }
  // The record is read again by its layout; an offset that does not hold one (never, since Append
  // takes only records of this table) traps rather than reads outside the copy.
  BootScriptRecordView operator[](size_t index) const {
    if (index >= offsets_.size()) __builtin_trap();
    const std::vector<uint8_t>& table = *table_;
    const uint32_t offset = offsets_[index];
    if (offset > table.size() || table.size() - offset < sizeof(BootScriptWriteLayout)) __builtin_trap();
    BootScriptWriteLayout fixed;
    std::memcpy(&fixed, table.data() + offset, sizeof fixed);
    const uint64_t data_size = static_cast<uint64_t>(fixed.count) * BootScriptWidthBytes(fixed.width);
    if (table.size() - offset - sizeof fixed < data_size) __builtin_trap();
    return {offset, fixed.opcode, fixed.length, fixed.width, fixed.count, fixed.address,
            {table.data() + offset + sizeof fixed, static_cast<size_t>(data_size)}};
  }
  // Copies of every record, for callers that keep or compare them whole.
  std::vector<BootScriptRecord> Records() const;

  class Iterator {
   public:
    using value_type = BootScriptRecordView;
    using difference_type = std::ptrdiff_t;
    Iterator() = default;
    Iterator(const BootScriptRecordList* list, size_t index) : list_(list), index_(index) {}
    BootScriptRecordView operator*() const { return (*list_)[index_]; }
    Iterator& operator++() {
      ++index_;
      return *this;
    }
    Iterator operator++(int) {
      Iterator before = *this;
      ++index_;
      return before;
    }
    bool operator==(const Iterator& other) const { return index_ == other.index_; }

   private:
    const BootScriptRecordList* list_ = nullptr;
    size_t index_ = 0;
  };
  Iterator begin() const { return {this, 0}; }
  Iterator end() const { return {this, offsets_.size()}; }

 private:
  std::shared_ptr<const std::vector<uint8_t>> table_;
  std::vector<uint32_t> offsets_;
};

const char* BootScriptOpcodeName(uint16_t opcode);  // "mem-write", "pci-cfg-write", "terminate", ...
// One line per record for traces: offset, opcode, width, count, address, data.
std::string DescribeBootScriptRecord(const BootScriptRecordView& record);

}  // namespace s3sim

#endif  // SATA_S3_SIM_S3_BOOT_SCRIPT_READER_H_
