// SPDX-License-Identifier: BSD-2-Clause
// What the two boot-script harnesses share: a platform past exit boot services whose table copy an input
// replaces, a resume target that logs every write instead of making it, and the harness's own view of a
// table's bytes, written here from the published layout alone and sharing no code with the platform's
// reader:
//
//   header   +0 u16 0x00AA  +2 u8 13  +3 u16 version  +5 u32 TableLength  +9 u32 reserved
//   write    +0 u16 2 (memory) or 4 (PCI)  +2 u8 Length  +3 u32 Width  +7 u32 Count  +11 u64 Address
//            +19 data: Count items of n = 1 << (Width & 3) bytes (one item for the fill codes 8..11)
//   end      +0 u16 0x00FF  +2 u8 3
//
// Width codes 0..3 advance address and data by n per item, 4..7 (FIFO) keep the address and advance the
// data, 8..11 (fill) advance the address and write the first item every time.
#ifndef SATA_S3_FUZZ_REPLAY_SUPPORT_H_
#define SATA_S3_FUZZ_REPLAY_SUPPORT_H_

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sim/memory/PhysicalMemory.h"
#include "sim/Platform.h"
#include "sim/s3/S3ResumePath.h"
#include "sim/probe/TableAgreement.h"
#include "sim/memory/Violations.h"

namespace replayfuzz {

[[noreturn]] inline void Finding(const std::string& what) {
  fprintf(stderr, "boot-script harness finding: %s\n", what.c_str());
  abort();
}

// One access the replay makes (or is expected to make).
struct Write {
  bool pci = false;
  uint64_t address = 0;  // memory: the address; PCI: bus << 24 | device << 16 | function << 8 | register
  unsigned bytes = 0;
  uint64_t value = 0;
  bool operator==(const Write&) const = default;
  std::string Describe() const {
    return std::string(pci ? "PCI " : "memory ") + s3sim::HexString(address) + " " + std::to_string(bytes) +
           " bytes " + s3sim::HexString(value);
  }
};

// Where the replay's writes would go: logged, never made. Restores in place come through here too,
// first: the first `restore_bytes` bytes written are counted, not logged (the table's copy alone is
// fourteen pages, and logging it would cost more than the replay).
class LoggingTarget : public s3sim::S3ResumeTarget {
 public:
  LoggingTarget(const s3sim::Platform& platform, uint64_t restore_bytes)
      : platform_(platform), restore_total_(restore_bytes), restore_left_(restore_bytes) {}
  void MemWrite(uint64_t address, unsigned bytes, uint64_t value) override {
    if (restore_left_ != 0) {
      restore_left_ = bytes > restore_left_ ? 0 : restore_left_ - bytes;
      return;
    }
    if (bytes == 0 || bytes > 8 || !platform_.OutsideSmram(address, bytes)) {
      Finding("the resume path wrote " + std::to_string(bytes) + " bytes at " + s3sim::HexString(address));
    }
    writes.push_back({false, address, bytes, value});
  }
  void PciCfgWrite(s3sim::PciLocation at, uint32_t offset, unsigned bytes, uint64_t value) override {
    if (at.device > s3sim::kPciMaxDevice || at.function > s3sim::kPciMaxFunction || bytes == 0 || bytes > 8 ||
        offset + bytes > s3sim::kPciHeaderAndDeviceSpecificSize) {
      Finding("the resume path wrote " + std::to_string(bytes) + " bytes at register " + s3sim::HexString(offset) +
              " of " + at.ToString());
    }
    const uint64_t address = (uint64_t{at.bus} << 24) | (uint64_t{at.device} << 16) | (uint64_t{at.function} << 8) |
                             offset;
    writes.push_back({true, address, bytes, value});
  }
  bool InsideSmram(uint64_t address, uint64_t length) const override { return platform_.InsideSmram(address, length); }
  bool OutsideSmram(uint64_t address, uint64_t length) const override {
    return platform_.OutsideSmram(address, length);
  }
  std::vector<Write> writes;  // after the restores
  bool RestoresDone() const { return restore_left_ == 0; }
  bool RestoredNothing() const { return restore_left_ == restore_total_; }

 private:
  const s3sim::Platform& platform_;
  uint64_t restore_total_;
  uint64_t restore_left_;
};

// A platform past exit boot services; `copy` is the table's LockBox copy, which an input replaces.
struct ReplayPlatform {
  ReplayPlatform() {
    s3sim::PlatformOptions options;
    options.guard.policy = s3sim::GuardPolicy::kAcceptAll;
    // libFuzzer reads and resets the host module's coverage counters, which lie among its globals, between
    // inputs and from outside SMM: SMRAM stays open after the lock (the boundary these harnesses check is
    // the buffer guard's, not the gate's).
    options.close_smram = false;
    options.take_module_faults = false;  // a fault in the module is a finding with the sanitizer's report
    options.check_config_access = false;  // the window reads follow the fixed tables, whatever the input
    platform = std::make_unique<s3sim::Platform>(options);
    platform->Pci().Attach({0x00, 0x1C, 0x00}, s3sim::PciDeviceKind::kBridge);
    platform->Pci().Attach({0x02, 0x00, 0x00}, s3sim::PciDeviceKind::kAhci);
    if (platform->LoadModule(s3sim::ImageKind::kHost) != EFI_SUCCESS) Finding("the driver did not load");
    platform->SendCommand(s3sim::SataCommand::For(s3sim::kSignatureAhci, {0x00, 0x1C, 0x00}, {0x02, 0x00, 0x00}));
    platform->EndOfDxe();
    platform->DxeSmmReadyToLock();
    platform->SmmReadyToLock();
    platform->ExitBootServices();
    std::optional<s3sim::LockBoxRecordView> box = s3sim::FindTableLockBox(*platform);
    if (!box) Finding("the table has no LockBox copy");
    copy = s3sim::Phys<uint8_t>(box->smram_copy);
    copy_length = box->length;
    restore_bytes = RestoreBytes();
  }
  // Puts the bytes (cut to the copy's length, the rest zero) into the copy.
  void Place(std::span<const uint8_t> bytes) {
    const size_t n = bytes.size() < copy_length ? bytes.size() : copy_length;
    std::memset(copy, 0, copy_length);
    if (n != 0) std::memcpy(copy, bytes.data(), n);
  }
  // The bytes the restores write through the target before the replay begins: every restore-in-place
  // record whose destination lies outside SMRAM (the others are written directly). The queue is the
  // platform's and no input changes it.
  uint64_t RestoreBytes() const {
    uint64_t bytes = 0;
    for (const s3sim::LockBoxRecordView& record : platform->ReadLockBoxes().lockboxes) {
      if ((record.attributes & s3sim::kLockBoxAttributeRestoreInPlace) != 0 &&
          platform->OutsideSmram(record.buffer, record.length)) {
        bytes += record.length;
      }
    }
    return bytes;
  }
  // A target for one resume, and a check after it that the restores it counted were the records'.
  LoggingTarget Target() const { return LoggingTarget(*platform, restore_bytes); }
  static void CheckRestores(const s3sim::ResumeReport& report, const LoggingTarget& target) {
    if (report.ok() && !target.RestoresDone()) Finding("the restores did not write the bytes their records hold");
    if (!report.ok() && !target.RestoredNothing()) Finding("a refused resume restored: " + *report.error);
  }
  std::unique_ptr<s3sim::Platform> platform;
  uint8_t* copy = nullptr;
  uint64_t copy_length = 0;
  uint64_t restore_bytes = 0;
};

// Little-endian fields read straight from the bytes, bounds checked by the caller.
inline uint64_t Field(std::span<const uint8_t> bytes, size_t at, unsigned size) {
  uint64_t value = 0;
  for (unsigned i = 0; i < size; ++i) value |= uint64_t{bytes[at + i]} << (8 * i);
  return value;
}

// The accesses the write record at `offset` stands for, read from the bytes alone; nullopt when no
// whole write record stands there.
inline std::optional<std::vector<Write>> WritesOfRecordAt(std::span<const uint8_t> bytes, uint64_t offset) {
  if (offset > bytes.size() || bytes.size() - offset < 19) return std::nullopt;
  const uint64_t opcode = Field(bytes, offset, 2);
  const uint64_t length = Field(bytes, offset + 2, 1);
  if ((opcode != 2 && opcode != 4) || length > bytes.size() - offset) return std::nullopt;
  const uint64_t width = Field(bytes, offset + 3, 4);
  const uint64_t count = Field(bytes, offset + 7, 4);
  const uint64_t address = Field(bytes, offset + 11, 8);
  if (width > 11) return std::nullopt;
  const unsigned n = 1u << (width & 3);
  const uint64_t items = width >= 8 ? 1 : count;
  if (19 + items * n > length) return std::nullopt;
  std::vector<Write> writes;
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t data = width >= 8 ? 0 : i * n;
    const uint64_t step = width >= 4 && width <= 7 ? 0 : i * n;
    writes.push_back({opcode == 4, address + step, n, Field(bytes, offset + 19 + data, n)});
  }
  return writes;
}

// True when a PCI write record at `offset` names a device above 31 or a function above 7.
inline bool NamesNoFunction(std::span<const uint8_t> bytes, uint64_t offset) {
  return Field(bytes, offset, 2) == 4 &&
         (Field(bytes, offset + 11 + 2, 1) > 31 || Field(bytes, offset + 11 + 1, 1) > 7);
}

}  // namespace replayfuzz

#endif  // SATA_S3_FUZZ_REPLAY_SUPPORT_H_
