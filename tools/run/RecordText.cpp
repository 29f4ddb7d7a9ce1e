// SPDX-License-Identifier: BSD-2-Clause
#include "tools/run/RecordText.h"

#include <cstring>

#include <fmt/format.h>

#include "Guids.h"
#include "sim/pci/PciConfigSpace.h"
#include "sim/memory/PhysicalMemory.h"

namespace s3sim::tool {

std::string WidthName(uint32_t width) {
  // Codes beyond the known range are printed as they are, before the width and mode helpers are
  // asked to interpret them.
  if (width > kBootScriptMaxWidthCode) return fmt::format("code {}", width);
  std::string bits = fmt::format("{}-bit", 8u * BootScriptWidthBytes(width));
  switch (BootScriptAccessModeOf(width)) {
    case BootScriptAccessMode::kFifo:
      return "fifo " + bits;
    case BootScriptAccessMode::kFill:
      return "fill " + bits;
    case BootScriptAccessMode::kPlain:
      break;
  }
  return bits;
}

std::string OpcodeName(uint16_t opcode) {
  switch (opcode) {
    case kBootScriptPciCfgWriteOpcode:
      return "pci-cfg-write";
    case kBootScriptMemWriteOpcode:
      return "mem-write";
    case kBootScriptTerminateOpcode:
      return "terminate";
    case kBootScriptTableOpcode:
      return "header";
    default:
      return fmt::format("opcode 0x{:04X}", opcode);
  }
}

std::string AddressMeaning(const BootScriptRecordView& record) {
  if (record.opcode == kBootScriptPciCfgWriteOpcode) {
    // The packed address is split into its fields: 0x001C001C gives 00:1c.0 reg 0x1C.
    BootScriptPciAddress pci = DecodeBootScriptPciAddress(record.address);
    // Device and function bytes beyond what a bus holds are shown whole: that is what the record carries.
    std::string text = fmt::format("{:02x}:{:02x}.{:x} reg 0x{:02X}", pci.bus, pci.device, pci.function, pci.reg);
    if (pci.upper != 0) text += fmt::format(", upper bits 0x{:X}", pci.upper);
    return text;
  }
  // Only the first byte of the access is tested against the window. The test must come before the
  // subtraction below, which would wrap for an address under the base.
  if (record.opcode == kBootScriptMemWriteOpcode && PciConfigSpace::InWindow(record.address, 1)) {
    uint64_t offset = record.address - kPciExpressBase;
    // Bus starts at bit 20, device at 15, function at 12, and the register takes the low 12 bits:
    // offset 0xE001C gives 00:1c.0 reg 0x01C.
    return fmt::format("window {:02x}:{:02x}.{:x} reg 0x{:03X}", (offset >> 20) & 0xFF, (offset >> 15) & 0x1F,
                       (offset >> 12) & 0x7, offset & 0xFFF);
  }
  return "";
}

std::string DataText(const BootScriptRecordView& record) {
  unsigned n = BootScriptWidthBytes(record.width);
  // A single access is shown as a number only if its data has exactly the width's size; anything
  // else falls through to a byte dump.
  if (record.count == 1 && record.data.size() == n) {
    // Starting from zero matters because the copy fills only `n` bytes. Bytes 20 00 become 0x0020
    // on a little-endian host, padded to two digits per byte.
    uint64_t value = 0;
    std::memcpy(&value, record.data.data(), n);
    return fmt::format("0x{:0{}X}", value, n * 2);
  }
  return HexBytes(record.data);
}

std::string RecordLine(const BootScriptRecordView& record) {
  // Width, count and address are printed for write records only; the others show at most 16 raw
  // bytes.
  if (!IsBootScriptWrite(record.opcode)) {
    return fmt::format("+0x{:04X} {:<13} length {}, not read{}{}", record.offset, OpcodeName(record.opcode),
                       record.length, record.data.empty() ? "" : ": ", HexBytes(record.data, 16));
  }
  std::string meaning = AddressMeaning(record);
  // The column widths are minimums, so a longer name such as "fifo 16-bit" shifts the line instead
  // of being cut.
  return fmt::format("+0x{:04X} {:<13} {:<7} count {} address 0x{:08X}{} = {}", record.offset,
                     OpcodeName(record.opcode), WidthName(record.width), record.count, record.address,
                     meaning.empty() ? "" : " (" + meaning + ")", DataText(record));
}

std::string GuidText(const EFI_GUID& guid) {
  // The first three fields print as integers, the last eight bytes in stored order.
  return fmt::format("{:08X}-{:04X}-{:04X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}", guid.Data1,
                     guid.Data2, guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3],
                     guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
}

std::string LockBoxName(const EFI_GUID& guid) {
  auto same = [&](const EFI_GUID& other) { return std::memcmp(&guid, &other, sizeof guid) == 0; };
  if (same(gBootScriptTableLockBoxGuid)) return "boot-script table";
  if (same(gBootScriptTableBaseLockBoxGuid)) return "boot-script table address";
  if (same(gBootScriptBootTimeScriptLockBoxGuid)) return "boot-time script";
  if (same(gBootScriptPrivateDataLockBoxGuid)) return "boot-script private data";
  return "";
}

std::string AttributesText(uint64_t attributes) {
  // Zero is handled first, as no part would be added below and the text would come out empty.
  if (attributes == 0) return "none";
  std::string text;
  auto add = [&](std::string_view part) {
    if (!text.empty()) text += "|";
    text += part;
  };
  if (attributes & 1) add("restore-in-place");
  if (attributes & 2) add("restore-in-s3-only");
  // Unknown bits are kept together in one hex part: 0x7 gives
  // "restore-in-place|restore-in-s3-only|0x4".
  if (attributes & ~uint64_t{3}) add(fmt::format("0x{:X}", attributes & ~uint64_t{3}));
  return text;
}

std::string HexBytes(std::span<const uint8_t> bytes, size_t limit) {
  std::string text;
  for (size_t i = 0; i < bytes.size() && i < limit; ++i) {
    if (i) text += ' ';
    text += fmt::format("{:02x}", bytes[i]);
  }
  // The number is the full size, not what was left out: 40 bytes at limit 32 end in "... (40
  // bytes)".
  if (bytes.size() > limit) text += fmt::format(" ... ({} bytes)", bytes.size());
  return text;
}

// Unlike HexBytes this never shortens, so the JSON keeps each byte as two digits.
std::string HexString(std::span<const uint8_t> bytes) {
  std::string text;
  text.reserve(bytes.size() * 2);
  for (uint8_t byte : bytes) text += fmt::format("{:02x}", byte);
  return text;
}

}  // namespace s3sim::tool
