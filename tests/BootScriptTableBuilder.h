// SPDX-License-Identifier: BSD-2-Clause
// A small fluent builder of boot-script tables for tests: header, write records, terminate, and the
// header's TableLength, in the published byte layout. Mutators poke single fields so a test can break one
// thing at a known offset.
#ifndef SATA_S3_TESTS_BOOT_SCRIPT_TABLE_BUILDER_H_
#define SATA_S3_TESTS_BOOT_SCRIPT_TABLE_BUILDER_H_

#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "sim/s3/BootScriptReader.h"
#include "sim/pci/PciConfigSpace.h"

namespace s3sim::testing {

class BootScriptTableBuilder {
 public:
  BootScriptTableBuilder() {
    Put16(0, kBootScriptTableOpcode);
    bytes_[2] = 13;
    Put16(3, kBootScriptTableVersion);
  }

  // A write record with explicit data; Length = 19 + data.size() unless given.
  BootScriptTableBuilder& Write(uint16_t opcode, uint32_t width, uint32_t count, uint64_t address,
                                const std::vector<uint8_t>& data, std::optional<uint8_t> length = {}) {
    const size_t at = bytes_.size();
    bytes_.resize(at + 19);
    Put16(at, opcode);
    bytes_[at + 2] = length.value_or(static_cast<uint8_t>(19 + data.size()));
    Put32(at + 3, width);
    Put32(at + 7, count);
    Put64(at + 11, address);
    bytes_.insert(bytes_.end(), data.begin(), data.end());
    return *this;
  }
  // One access of the width's n bytes, value little-endian.
  BootScriptTableBuilder& PciWrite(uint32_t width, PciLocation at, uint8_t reg, uint64_t value) {
    const uint64_t address = (uint64_t{at.bus} << 24) | (uint64_t{at.device} << 16) | (uint64_t{at.function} << 8) | reg;
    return Write(kBootScriptPciCfgWriteOpcode, width, 1, address, Value(width, value));
  }
  BootScriptTableBuilder& MemWrite(uint32_t width, uint64_t address, uint64_t value) {
    return Write(kBootScriptMemWriteOpcode, width, 1, address, Value(width, value));
  }
  // A record of another opcode (I/O write, stall, poll, ...): OpCode, Length, then length - 3 bytes.
  BootScriptTableBuilder& Other(uint16_t opcode, uint8_t length) {
    const size_t at = bytes_.size();
    bytes_.resize(at + (length < 3 ? 3 : length), 0x5A);
    Put16(at, opcode);
    bytes_[at + 2] = length;
    return *this;
  }
  BootScriptTableBuilder& Terminate() {
    const size_t at = bytes_.size();
    bytes_.resize(at + 3);
    Put16(at, kBootScriptTerminateOpcode);
    bytes_[at + 2] = 3;
    return *this;
  }
  // The header's TableLength: the bytes so far (a closed table ends with its terminate record).
  BootScriptTableBuilder& Close() { return SetTableLength(static_cast<uint32_t>(bytes_.size())); }
  BootScriptTableBuilder& SetTableLength(uint32_t length) {
    Put32(5, length);
    return *this;
  }
  BootScriptTableBuilder& Append(const std::vector<uint8_t>& raw) {
    bytes_.insert(bytes_.end(), raw.begin(), raw.end());
    return *this;
  }

  void Put16(size_t at, uint16_t v) { Put(at, &v, 2); }
  void Put32(size_t at, uint32_t v) { Put(at, &v, 4); }
  void Put64(size_t at, uint64_t v) { Put(at, &v, 8); }

  const std::vector<uint8_t>& bytes() const { return bytes_; }
  std::vector<uint8_t>& bytes() { return bytes_; }
  uint32_t size() const { return static_cast<uint32_t>(bytes_.size()); }

  static std::vector<uint8_t> Value(uint32_t width, uint64_t value) {
    std::vector<uint8_t> data(BootScriptWidthBytes(width));
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(value >> (8 * i));
    return data;
  }

 private:
  void Put(size_t at, const void* v, size_t n) {
    if (bytes_.size() < at + n) bytes_.resize(at + n);
    std::memcpy(bytes_.data() + at, v, n);
  }
  std::vector<uint8_t> bytes_ = std::vector<uint8_t>(13);
};

}  // namespace s3sim::testing

#endif  // SATA_S3_TESTS_BOOT_SCRIPT_TABLE_BUILDER_H_
