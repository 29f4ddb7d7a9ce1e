// SPDX-License-Identifier: BSD-2-Clause
// Shared pieces of the reliability suites (fault injection, event orders, tampering): a platform with one
// bridge, one AHCI and one IDE function whose registers hold distinct values, the driver's commands, the
// records of the shared table read from outside, and the reference model's records for a command.
#ifndef SATA_S3_TESTS_RELIABILITY_SUPPORT_H_
#define SATA_S3_TESTS_RELIABILITY_SUPPORT_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sim/probe/CaptureModel.h"
#include "tests/DriverTestSupport.h"
#include "sim/memory/PhysicalMemory.h"
#include "sim/Platform.h"
#include "sim/probe/TableAgreement.h"
#include "sim/s3/TableFinder.h"
#include "sim/memory/Violations.h"

namespace reliability {

// The image parameter, the bridge and absent locations and the command builder are the driver suites'.
using drivertest::ImageName;
using drivertest::kAbsent;
using drivertest::kBothImages;
using drivertest::kBridge;
using drivertest::MakeCommand;
inline constexpr s3sim::PciLocation kAhci = drivertest::kController;
inline constexpr s3sim::PciLocation kIde{0x00, 0x1F, 0x02};

// Gives every register the driver records a distinct value, so that a record with the wrong register or
// the wrong bytes shows.
inline void ProgramRegisters(s3sim::Platform& platform) {
  uint8_t seed = 0x11;
  auto program = [&](s3sim::PciLocation at, std::span<const s3sim::ModelTableEntry> table) {
    for (const s3sim::ModelTableEntry& entry : table) {
      const unsigned bytes = s3sim::BootScriptWidthBytes(entry.width);
      uint64_t value = 0;
      for (unsigned i = 0; i < bytes; ++i) value |= uint64_t{static_cast<uint8_t>(seed + 0x22 * i)} << (8 * i);
      platform.Pci().Write(at, entry.offset, bytes, value);
      seed = static_cast<uint8_t>(seed + 0x13);
    }
  };
  program(kBridge, s3sim::ModelBridgeTable());
  program(kAhci, s3sim::ModelAhciTable());
  program(kBridge, s3sim::ModelIdeTable());
}

// A platform with the three functions, registers programmed; no module loaded yet.
inline std::unique_ptr<s3sim::Platform> NewPlatform(s3sim::PlatformOptions options = {}) {
  auto platform = std::make_unique<s3sim::Platform>(std::move(options));
  platform->Pci().Attach(kBridge, s3sim::PciDeviceKind::kBridge);
  platform->Pci().Attach(kAhci, s3sim::PciDeviceKind::kAhci);
  platform->Pci().Attach(kIde, s3sim::PciDeviceKind::kIde);
  ProgramRegisters(*platform);
  return platform;
}

// The records the table holds now, found as any module finds it: through the SMM instance once it has a
// table, else the boot-time instance. The SMM instance knows the table's allocation only when the table's
// LockBox entry was saved (it is filled from there); without it the boot-time instance is read. A closed
// table is read through its header's length; a table never closed through the bytes in use. Empty when no
// table exists.
inline std::vector<s3sim::ModelRecord> TableRecords(const s3sim::Platform& platform) {
  const s3sim::TableWhereabouts found = s3sim::FindTable(platform);
  const s3sim::ScriptInstanceView* instance = found.Current();
  if (instance == nullptr || instance->table_base == 0) return {};
  const bool closed = s3sim::ReadHeaderTableLength(instance->table_base).value_or(0) != 0;
  const std::span<const uint8_t> bytes =
      s3sim::PublishedBytes(instance->table_base, closed ? instance->allocation() : instance->table_length);
  const s3sim::BootScriptDecodeResult decoded = s3sim::DecodeBootScript(bytes, {.require_terminate = closed});
  EXPECT_TRUE(decoded.ok()) << "the table does not decode: " << s3sim::FormatBootScriptError(*decoded.error);
  return s3sim::ModelRecords(decoded.table.records);
}

inline std::vector<s3sim::ModelRecord> Expected(s3sim::Platform& platform, const s3sim::SataCommand& command) {
  return s3sim::ExpectedCapture(platform.Pci(), command.Bytes()).records;
}

inline std::string Describe(const std::vector<s3sim::ModelRecord>& records) {
  std::string out;
  for (const s3sim::ModelRecord& r : records) out += "\n  " + s3sim::DescribeModelRecord(r);
  return out.empty() ? " (none)" : out;
}

// True when `part` is `whole` with some records left out, the rest in order.
inline bool IsSubsequence(const std::vector<s3sim::ModelRecord>& part, const std::vector<s3sim::ModelRecord>& whole) {
  size_t at = 0;
  for (const s3sim::ModelRecord& record : whole) {
    if (at < part.size() && part[at] == record) ++at;
  }
  return at == part.size();
}

inline std::vector<s3sim::ModelRecord> Concat(std::vector<s3sim::ModelRecord> a, const std::vector<s3sim::ModelRecord>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace reliability

#endif  // SATA_S3_TESTS_RELIABILITY_SUPPORT_H_
