// Decoding a boot-script table. One checked reader guards every access to the bytes: an offset and a
// size are compared as "size <= span - offset", never added, so no value in the table can wrap a bound.
// Every step forward is by a record's Length, which is checked to be at least its fixed part, so the walk
// always advances and ends within the bytes given.
#include "sim/BootScriptReader.h"
#include "sim/Violations.h"

#include <cstdio>
#include <cstring>

namespace s3sim {
namespace {

// Turns the raw bytes of a boot-script table into a BootScriptTable and renders records and errors
// as text. DecodeBootScriptFrom checks the header, settles where the records must end, then walks
// them one by one; DecodeBootScript is the same walk started right behind the header. Bytes are
// reached through CheckedBytes, where Covers has to succeed before Read or Sub, because those two
// trap instead of reporting. The first problem ends the walk through Fail, and the result still
// carries the records decoded up to then.
class CheckedBytes {
 public:
  explicit CheckedBytes(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  size_t size() const { return bytes_.size(); }
  bool Covers(uint64_t offset, uint64_t size) const {
    // The first test keeps the subtraction from wrapping. With 16 bytes, offset 13 and size 3 pass
    // (3 <= 3), size 4 fails, and offset 17 is refused before 16 - 17 is ever computed.
    return offset <= bytes_.size() && size <= bytes_.size() - offset;
  }
  // Callers check Covers first; reading past the span is a fault of this file, not of the table.
  template <typename T>
  T Read(uint64_t offset) const {
    if (!Covers(offset, sizeof(T))) __builtin_trap();
    T value;
    // Copied rather than read through a cast pointer because fields need not be aligned: the first
    // record's opcode sits at offset 13.
    std::memcpy(&value, bytes_.data() + offset, sizeof(T));
    return value;
  }
  // The result is a view into the caller's bytes, not a copy, so whatever must outlive them has to
  // be copied out.
  std::span<const uint8_t> Sub(uint64_t offset, uint64_t size) const {
    if (!Covers(offset, size)) __builtin_trap();
    return bytes_.subspan(offset, size);
  }

 private:
  std::span<const uint8_t> bytes_;
};

// Moves the caller's result out, so the caller must return at once and not touch it again.
BootScriptDecodeResult Fail(BootScriptDecodeResult& result, uint64_t offset, std::string message) {
  result.error = BootScriptError{static_cast<uint32_t>(offset), std::move(message)};
  return std::move(result);
}

constexpr uint32_t kHeaderSize = sizeof(BootScriptTableHeaderLayout);
constexpr uint32_t kWriteFixedSize = sizeof(BootScriptWriteLayout);
constexpr uint32_t kTerminateSize = sizeof(BootScriptTerminateLayout);

}  // namespace

std::string FormatBootScriptError(const BootScriptError& error) {
  return "offset " + HexString(error.offset) + ": " + error.message;
}

BootScriptDecodeResult DecodeBootScript(std::span<const uint8_t> span, BootScriptDecodeOptions options) {
  return DecodeBootScriptFrom(span, kHeaderSize, options);
}

BootScriptDecodeResult DecodeBootScriptFrom(std::span<const uint8_t> span, uint64_t start,
                                            BootScriptDecodeOptions options) {
  BootScriptDecodeResult result;
  const CheckedBytes bytes(span);
  BootScriptTable& table = result.table;

  // Covers the whole header in one test, so none of the header reads below can trap.
  if (!bytes.Covers(0, kHeaderSize)) {
    return Fail(result, 0, "table header needs 13 bytes, " + std::to_string(bytes.size()) + " given");
  }
  const auto header_opcode = bytes.Read<uint16_t>(offsetof(BootScriptTableHeaderLayout, opcode));
  if (header_opcode != kBootScriptTableOpcode) {
    return Fail(result, 0, "table header opcode " + HexString(header_opcode) + ", expected 0xaa");
  }
  const auto header_length = bytes.Read<uint8_t>(offsetof(BootScriptTableHeaderLayout, length));
  if (header_length != kHeaderSize) {
    return Fail(result, 0, "table header length " + std::to_string(header_length) + ", expected 13");
  }
  table.version = bytes.Read<uint16_t>(offsetof(BootScriptTableHeaderLayout, version));
  if (table.version != kBootScriptTableVersion) {
    return Fail(result, 0, "table header version " + HexString(table.version) + " is not one this reader knows (0x1)");
  }
  table.table_length = bytes.Read<uint32_t>(offsetof(BootScriptTableHeaderLayout, table_length));

  // The bound of the records, and how to name it in an error.
  uint64_t limit = bytes.size();
  std::string limit_name = "the end of the " + std::to_string(bytes.size()) + " bytes given";
  // A non-zero TableLength replaces the byte count as the bound, and bytes behind it are ignored:
  // with 4096 bytes given and a TableLength of 64, the walk stops at 64. The smallest length
  // accepted is 13 + 3 = 16, a header followed directly by a terminate record.
  if (table.table_length != 0) {
    if (table.table_length < kHeaderSize + kTerminateSize) {
      return Fail(result, 0, "header TableLength " + HexString(table.table_length) +
                                 " cannot hold the header and a terminate record");
    }
    if (table.table_length > bytes.size()) {
      return Fail(result, 0, "header TableLength " + HexString(table.table_length) + " exceeds the " +
                                 HexString(bytes.size()) + " bytes of the table");
    }
    limit = table.table_length;
    limit_name = "the header's TableLength " + HexString(table.table_length);
  } else if (options.require_terminate) {
    return Fail(result, 0, "header TableLength is 0: the table was never closed");
  }

  // The walk begins behind the header, or at the record boundary the caller knows: never inside the header.
  uint64_t offset = start < kHeaderSize ? kHeaderSize : start;
  while (offset < limit) {
    // Three bytes are enough for the opcode and length read next, and are also the whole of a
    // terminate record. The loop condition keeps the subtraction from wrapping.
    if (limit - offset < kTerminateSize) {
      return Fail(result, offset, "record header needs 3 bytes, " + std::to_string(limit - offset) +
                                      " left before " + limit_name);
    }
    const auto opcode = bytes.Read<uint16_t>(offset);
    const auto length = bytes.Read<uint8_t>(offset + 2);
    if (length == 0) return Fail(result, offset, "record length 0 (opcode " + HexString(opcode) + ")");

    // Handled before the write-record checks, whose 19-byte minimum would reject a 3-byte
    // terminate record.
    if (opcode == kBootScriptTerminateOpcode) {
      if (length != kTerminateSize) {
        return Fail(result, offset, "terminate record length " + std::to_string(length) + ", expected 3");
      }
      const uint64_t end = offset + kTerminateSize;
      // In a closed table the terminate record must be the very last thing: a TableLength of 64
      // needs it at offset 61. With TableLength 0 the first terminate record ends the walk
      // wherever it stands.
      if (table.table_length != 0 && end != table.table_length) {
        return Fail(result, offset, "terminate record ends at " + HexString(end) + " but the header's TableLength is " +
                                        HexString(table.table_length));
      }
      table.terminated = true;
      table.end_offset = static_cast<uint32_t>(end);
      return result;
    }
    if (opcode != kBootScriptMemWriteOpcode && opcode != kBootScriptPciCfgWriteOpcode) {
      return Fail(result, offset, "opcode " + HexString(opcode) +
                                      " cannot be run (only memory write, PCI configuration write and terminate)");
    }
    if (length < kWriteFixedSize) {
      return Fail(result, offset, "record length " + std::to_string(length) + " is shorter than the 19-byte fixed part of " +
                                      BootScriptOpcodeName(opcode));
    }
    // Together with the minimum length above, this places the full fixed part inside the limit,
    // which never exceeds the bytes given, so the field reads below cannot trap.
    if (length > limit - offset) {
      return Fail(result, offset, "record of " + std::to_string(length) + " bytes runs past " + limit_name);
    }
    BootScriptRecord record;
    record.offset = static_cast<uint32_t>(offset);
    record.opcode = opcode;
    record.length = length;
    record.width = bytes.Read<uint32_t>(offset + offsetof(BootScriptWriteLayout, width));
    record.count = bytes.Read<uint32_t>(offset + offsetof(BootScriptWriteLayout, count));
    record.address = bytes.Read<uint64_t>(offset + offsetof(BootScriptWriteLayout, address));
    // Must come before the size computation: BootScriptWidthBytes looks only at the low two bits,
    // so code 12 would otherwise pass as one byte wide.
    if (record.width > kBootScriptMaxWidthCode) {
      return Fail(result, offset, "width code " + std::to_string(record.width) + " is not one of 0..11");
    }
    // Widened to 64 bits so a huge count cannot wrap into a plausible size. Width code 2 with
    // count 3 gives 3 * 4 = 12 data bytes, so the record length must be 31. A count of 0 is
    // accepted with length 19 and leaves the data empty.
    const uint64_t data_size = static_cast<uint64_t>(record.count) * BootScriptWidthBytes(record.width);
    if (kWriteFixedSize + data_size != length) {
      return Fail(result, offset, "record length " + std::to_string(length) + " does not match width code " +
                                      std::to_string(record.width) + " and count " + std::to_string(record.count) +
                                      " (19 + " + std::to_string(data_size) + " bytes)");
    }
    const auto data = bytes.Sub(offset + kWriteFixedSize, data_size);
    record.data.assign(data.begin(), data.end());
    table.records.push_back(std::move(record));
    offset += length;
  }

  // Reached only without a terminate record. That is a success just for a table with TableLength 0
  // whose caller did not require one; terminated then stays false.
  table.end_offset = static_cast<uint32_t>(offset);
  if (table.table_length != 0 || options.require_terminate) {
    return Fail(result, offset, "no terminate record before " + limit_name);
  }
  return result;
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

std::string DescribeBootScriptRecord(const BootScriptRecord& record) {
  char head[160];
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
  for (uint8_t byte : record.data) {
    // Room for a space, two hex digits and the terminating null.
    char text[4];
    snprintf(text, sizeof text, " %02x", byte);
    line += text;
  }
  return line;
}

}  // namespace s3sim
