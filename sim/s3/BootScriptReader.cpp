// SPDX-License-Identifier: BSD-2-Clause
// Decoding a boot-script table. One checked reader guards every access to the bytes: an offset and a
// size are compared as "size <= span - offset", never added, so no value in the table can wrap a bound.
// Every step forward is by a record's Length, which is checked to be at least its fixed part, so the walk
// always advances and ends within the bytes given.
#include "sim/s3/BootScriptReader.h"
#include "sim/memory/Violations.h"

#include <cstdio>
#include <cstring>

namespace s3sim {
namespace {

// A view that owns nothing: the bytes must outlive it and every span Sub returns. Read and Sub
// stop the process on a range outside the view, so table contents have to be tested with Covers or
// an equivalent bound first.
class CheckedBytes {
 public:
  explicit CheckedBytes(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  size_t size() const { return bytes_.size(); }
  bool Covers(uint64_t offset, uint64_t size) const {
    // The offset test comes first so that the subtraction cannot wrap. For 16 bytes, offset 13
    // with size 3 passes (3 <= 3), while offset 14 with size 3 fails (3 > 2).
    return offset <= bytes_.size() && size <= bytes_.size() - offset;
  }
  // Callers check Covers first; reading past the span is a fault of this file, not of the table.
  template <typename T>
  T Read(uint64_t offset) const {
    if (!Covers(offset, sizeof(T))) __builtin_trap();
    T value;
    // Records follow one another at arbitrary byte offsets, so a value may be unaligned and is
    // copied out rather than read through a cast pointer.
    std::memcpy(&value, bytes_.data() + offset, sizeof(T));
    return value;
  }
  std::span<const uint8_t> Sub(uint64_t offset, uint64_t size) const {
    if (!Covers(offset, size)) __builtin_trap();
    return bytes_.subspan(offset, size);
  }

 private:
  std::span<const uint8_t> bytes_;
};

constexpr uint32_t kHeaderSize = sizeof(BootScriptTableHeaderLayout);
constexpr uint32_t kWriteFixedSize = sizeof(BootScriptWriteLayout);
constexpr uint32_t kTerminateSize = sizeof(BootScriptTerminateLayout);

}  // namespace

std::string FormatBootScriptError(const BootScriptError& error) {
  return "offset " + HexString(error.offset) + ": " + error.message;
}

BootScriptCursor::BootScriptCursor(std::span<const uint8_t> span, BootScriptDecodeOptions options)
    : BootScriptCursor(span, kHeaderSize, options) {}

// Checks the header and sets the walk's bound. A bad header does not throw: Fail leaves the cursor
// done, so the first Next returns false and error() tells why. The bound starts as the span's size
// and shrinks to TableLength when that is not 0.
BootScriptCursor::BootScriptCursor(std::span<const uint8_t> span, uint64_t start, BootScriptDecodeOptions options)
    : bytes_(span),
      require_terminate_(options.require_terminate),
      read_other_opcodes_(options.read_other_opcodes),
      limit_(span.size()) {
  const CheckedBytes bytes(bytes_);
  if (!bytes.Covers(0, kHeaderSize)) {
    Fail(0, "table header needs 13 bytes, " + std::to_string(bytes.size()) + " given");
    return;
  }
  const auto header_opcode = bytes.Read<uint16_t>(offsetof(BootScriptTableHeaderLayout, opcode));
  if (header_opcode != kBootScriptTableOpcode) {
    Fail(0, "table header opcode " + HexString(header_opcode) + ", expected 0xaa");
    return;
  }
  const auto header_length = bytes.Read<uint8_t>(offsetof(BootScriptTableHeaderLayout, length));
  if (header_length != kHeaderSize) {
    Fail(0, "table header length " + std::to_string(header_length) + ", expected 13");
    return;
  }
  version_ = bytes.Read<uint16_t>(offsetof(BootScriptTableHeaderLayout, version));
  if (version_ != kBootScriptTableVersion) {
    Fail(0, "table header version " + HexString(version_) + " is not one this reader knows (0x1)");
    return;
  }
  table_length_ = bytes.Read<uint32_t>(offsetof(BootScriptTableHeaderLayout, table_length));
  // A TableLength of 0 marks a table not closed yet. Unless the caller requires a terminate
  // record, it is walked to the end of the span.
  if (table_length_ != 0) {
    if (table_length_ < kHeaderSize + kTerminateSize) {
      Fail(0, "header TableLength " + HexString(table_length_) + " cannot hold the header and a terminate record");
      return;
    }
    // Next copies records straight from the span after comparing with limit_ alone, so limit_ must
    // never exceed the span.
    if (table_length_ > bytes.size()) {
      Fail(0, "header TableLength " + HexString(table_length_) + " exceeds the " + HexString(bytes.size()) +
                  " bytes of the table");
      return;
    }
    // Bytes behind TableLength, such as the unused rest of an allocation, are never taken for
    // records.
    limit_ = table_length_;
  } else if (require_terminate_) {
    Fail(0, "header TableLength is 0: the table was never closed");
    return;
  }
  // The walk begins behind the header, or at the record boundary the caller knows: never inside the header.
  offset_ = start < kHeaderSize ? kHeaderSize : start;
}

// Ends the walk for good: with done_ set, later calls to Next return false and the first error
// stays. The false it returns lets NextChecked report a fault and stop in one statement.
bool BootScriptCursor::Fail(uint64_t offset, std::string message) {
  error_ = BootScriptError{static_cast<uint32_t>(offset), std::move(message)};
  done_ = true;
  return false;
}

// Names the bound in force, so that a message tells a record that overruns the header's length
// from one that overruns the bytes given.
std::string BootScriptCursor::LimitName() const {
  if (table_length_ != 0) return "the header's TableLength " + HexString(table_length_);
  return "the end of the " + std::to_string(bytes_.size()) + " bytes given";
}

// The common case first: a well-formed write record, checked in one go. Anything else (the terminate
// record, the end, a fault) takes NextChecked, which reads the record step by step and names what it finds.
bool BootScriptCursor::Next(BootScriptRecordView& record) {
  const uint64_t offset = offset_;
  // `offset < limit_` has to precede the subtraction, because a caller's start may lie past the
  // limit and the unsigned difference would wrap.
  if (!done_ && offset < limit_ && limit_ - offset >= kWriteFixedSize) {  // limit_ never passes the bytes
    BootScriptWriteLayout fixed;
    std::memcpy(&fixed, bytes_.data() + offset, sizeof fixed);
    const bool write = fixed.opcode == kBootScriptMemWriteOpcode || fixed.opcode == kBootScriptPciCfgWriteOpcode;
    // The width code is checked before it is turned into bytes. The product is made in 64 bits: a
    // count of 0x40000000 with 4-byte elements would wrap to 0 in 32 bits and pass for a record of
    // 19 bytes.
    if (write && fixed.length >= kWriteFixedSize && fixed.length <= limit_ - offset &&
        fixed.width <= kBootScriptMaxWidthCode &&
        kWriteFixedSize + static_cast<uint64_t>(fixed.count) * BootScriptWidthBytes(fixed.width) == fixed.length) {
      // The data is a view into the table, not a copy, so the record is good only while the
      // caller's bytes are.
      record = {static_cast<uint32_t>(offset), fixed.opcode,  fixed.length, fixed.width,
                fixed.count,                   fixed.address, bytes_.subspan(offset + kWriteFixedSize, fixed.length - kWriteFixedSize)};
      offset_ = offset + fixed.length;
      return true;
    }
  }
  // Nothing has changed on this path: NextChecked reads the same record again from the same
  // offset_.
  return NextChecked(record);
}

// Returns false both at a proper end and at a fault; error() and terminated() tell them apart.
// `record` is written only when true is returned.
bool BootScriptCursor::NextChecked(BootScriptRecordView& record) {
  if (done_) return false;
  const CheckedBytes bytes(bytes_);
  const uint64_t offset = offset_;
  // Running into the limit is a fault for a closed table, which has to end in a terminate record.
  // For an open one it is the normal end, with end_offset_ set and terminated_ left false.
  if (offset >= limit_) {
    done_ = true;
    end_offset_ = static_cast<uint32_t>(offset);
    if (table_length_ != 0 || require_terminate_) {
      return Fail(offset, "no terminate record before " + LimitName());
    }
    return false;
  }
  // Guarantees the 3 bytes of OpCode and Length that are read next, before the record's type is
  // known.
  if (limit_ - offset < kTerminateSize) {
    return Fail(offset, "record header needs 3 bytes, " + std::to_string(limit_ - offset) + " left before " +
                            LimitName());
  }
  const auto opcode = bytes.Read<uint16_t>(offset);
  const auto length = bytes.Read<uint8_t>(offset + 2);
  // A zero length would leave offset_ where it is and the walk would never end, so it is refused
  // for every opcode.
  if (length == 0) return Fail(offset, "record length 0 (opcode " + HexString(opcode) + ")");

  if (opcode == kBootScriptTerminateOpcode) {
    if (length != kTerminateSize) {
      return Fail(offset, "terminate record length " + std::to_string(length) + ", expected 3");
    }
    const uint64_t end = offset + kTerminateSize;
    // In a closed table the terminate record must be the last thing counted: with TableLength
    // 0x110 it starts at 0x10d. An earlier one would hide the bytes behind it. An open table may
    // end at any terminate record.
    if (table_length_ != 0 && end != table_length_) {
      return Fail(offset, "terminate record ends at " + HexString(end) + " but the header's TableLength is " +
                              HexString(table_length_));
    }
    terminated_ = true;
    end_offset_ = static_cast<uint32_t>(end);
    done_ = true;
    return false;
  }
  if (!IsBootScriptWrite(opcode)) {
    if (!read_other_opcodes_) {
      return Fail(offset, "opcode " + HexString(opcode) +
                              " cannot be run (only memory write, PCI configuration write and terminate)");
    }
    // Without this, `length - kTerminateSize` below would wrap for a length of 1 or 2.
    if (length < kTerminateSize) {
      return Fail(offset, "record length " + std::to_string(length) + " (opcode " + HexString(opcode) +
                              ") is shorter than its 3-byte OpCode and Length");
    }
    if (length > limit_ - offset) {
      return Fail(offset, "record of " + std::to_string(length) + " bytes (opcode " + HexString(opcode) +
                              ") runs past " + LimitName());
    }
    // Only OpCode and Length are interpreted here: width, count and address are given as 0, and
    // data holds everything behind the first 3 bytes.
    record = {static_cast<uint32_t>(offset), opcode, length, 0, 0, 0,
              bytes.Sub(offset + kTerminateSize, length - kTerminateSize)};
    offset_ = offset + length;
    return true;
  }
  if (length < kWriteFixedSize) {
    return Fail(offset, "record length " + std::to_string(length) + " is shorter than the 19-byte fixed part of " +
                            BootScriptOpcodeName(opcode));
  }
  // Must come before the fixed part is read, since CheckedBytes stops the process on a read past
  // the span instead of reporting a table error.
  if (length > limit_ - offset) {
    return Fail(offset, "record of " + std::to_string(length) + " bytes runs past " + LimitName());
  }
  // The whole record lies within the bound: its fixed part is read in one piece.
  const auto fixed = bytes.Read<BootScriptWriteLayout>(offset);
  const uint32_t width = fixed.width;
  const uint32_t count = fixed.count;
  if (width > kBootScriptMaxWidthCode) {
    return Fail(offset, "width code " + std::to_string(width) + " is not one of 0..11");
  }
  const uint64_t data_size = static_cast<uint64_t>(count) * BootScriptWidthBytes(width);
  // Length has to agree with width and count exactly: two 4-byte elements need 19 + 8 = 27. A
  // larger length is refused too, so no unexplained bytes are skipped.
  if (kWriteFixedSize + data_size != length) {
    return Fail(offset, "record length " + std::to_string(length) + " does not match width code " +
                            std::to_string(width) + " and count " + std::to_string(count) + " (19 + " +
                            std::to_string(data_size) + " bytes)");
  }
  record.offset = static_cast<uint32_t>(offset);
  record.opcode = opcode;
  record.length = length;
  record.width = width;
  record.count = count;
  record.address = fixed.address;
  record.data = bytes.Sub(offset + kWriteFixedSize, data_size);
  offset_ = offset + length;
  return true;
}

BootScriptDecodeResult DecodeBootScript(std::span<const uint8_t> span, BootScriptDecodeOptions options) {
  return DecodeBootScriptFrom(span, kHeaderSize, options);
}

// Records decoded before a fault stay in the result next to the error, so a caller must look at
// `error` before taking the list as complete. A `start` behind the header has to be a record
// boundary, because the walk reads whatever stands there as a record.
BootScriptDecodeResult DecodeBootScriptFrom(std::span<const uint8_t> span, uint64_t start,
                                            BootScriptDecodeOptions options) {
  BootScriptDecodeResult result;
  BootScriptCursor cursor(span, start, options);
  BootScriptRecordView record;
  while (cursor.Next(record)) result.table.records.push_back(record.ToRecord());
  result.table.version = cursor.version();
  result.table.table_length = cursor.table_length();
  result.table.terminated = cursor.terminated();
  result.table.end_offset = cursor.end_offset();
  result.error = cursor.error();
  return result;
}

std::vector<BootScriptRecord> BootScriptRecordList::Records() const {
  std::vector<BootScriptRecord> records;
  records.reserve(size());
  for (const BootScriptRecordView& record : *this) records.push_back(record.ToRecord());
  return records;
}

const char* BootScriptOpcodeName(uint16_t opcode) {
  switch (opcode) {
    case kBootScriptTableOpcode: return "table-header";
    case kBootScriptMemWriteOpcode: return "mem-write";
    case kBootScriptPciCfgWriteOpcode: return "pci-cfg-write";
    case kBootScriptTerminateOpcode: return "terminate";
  }
  return "unknown";
}

std::string DescribeBootScriptRecord(const BootScriptRecordView& record) {
  char head[160];
  // Only this opcode packs bus, device, function and register into the address; for every other
  // one the raw 64-bit value is printed.
  if (record.opcode == kBootScriptPciCfgWriteOpcode) {
    const BootScriptPciAddress pci = DecodeBootScriptPciAddress(record.address);
    snprintf(head, sizeof head, "%06x  %-13s width %2u count %u  %02x:%02x.%x reg 0x%02x%s", record.offset,
             BootScriptOpcodeName(record.opcode), record.width, record.count, pci.bus, pci.device, pci.function,
             pci.reg, pci.upper != 0 ? " (upper address bits set)" : "");
  } else {
    snprintf(head, sizeof head, "%06x  %-13s width %2u count %u  address 0x%llx", record.offset,
             BootScriptOpcodeName(record.opcode), record.width, record.count,
             static_cast<unsigned long long>(record.address));
  }
  std::string line = head;
  line += "  data";
  // Data varies in length with the record, so it is appended to the string and not formatted into
  // the fixed `head` buffer.
  for (uint8_t byte : record.data) {
    // A space, two hex digits and the terminating null fill the 4 bytes exactly.
    char text[4];
    snprintf(text, sizeof text, " %02x", byte);
    line += text;
  }
  return line;
}

}  // namespace s3sim
