// Shared pieces of the driver suites: the image parameter, a platform with one bridge and one controller,
// commands, and the records of the shared boot-script table read back the way any other module of the
// platform would find them (PCD 323 -> boot-time private data -> TableBase).
#ifndef SATA_S3_TESTS_DRIVER_TEST_SUPPORT_H_
#define SATA_S3_TESTS_DRIVER_TEST_SUPPORT_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sim/s3/BootScriptReader.h"
#include "sim/s3/TableFinder.h"
#include "sim/probe/CaptureModel.h"
#include "sim/memory/PhysicalMemory.h"
#include "sim/Platform.h"

namespace drivertest {

inline constexpr s3sim::ImageKind kBothImages[] = {s3sim::ImageKind::kHost, s3sim::ImageKind::kEfi};

inline std::string ImageName(const testing::TestParamInfo<s3sim::ImageKind>& info) {
  return s3sim::ImageKindName(info.param);
}

inline constexpr s3sim::PciLocation kBridge{0x00, 0x1C, 0x00};
inline constexpr s3sim::PciLocation kController{0x02, 0x00, 0x00};
inline constexpr s3sim::PciLocation kAbsent{0xFF, 0xFF, 0xFF};

inline s3sim::SataCommand MakeCommand(uint32_t signature, s3sim::PciLocation bridge, s3sim::PciLocation controller,
                                      uint8_t save_type = 1) {
  return s3sim::SataCommand::For(signature, bridge, controller, save_type);
}

// The records of the shared table, in table order, found as any module of the platform finds them. Once
// the table has been closed its header holds the length through the terminate record; before that the
// boot-time instance counts the bytes in use and no terminate record stands behind them.
inline std::vector<s3sim::BootScriptRecord> TableRecords(const s3sim::Platform& platform) {
  const std::optional<s3sim::ScriptInstanceView> instance = s3sim::ReadScriptInstance(platform, false);
  if (!instance) {
    ADD_FAILURE() << "no boot-time boot-script instance";
    return {};
  }
  if (instance->table_base == 0) {
    return {};
  }
  const uint32_t header_length = s3sim::ReadHeaderTableLength(instance->table_base).value_or(0);
  const bool closed = header_length != 0;
  const std::span<const uint8_t> bytes =
      s3sim::PublishedBytes(instance->table_base, closed ? header_length : instance->table_length);
  s3sim::BootScriptDecodeResult decoded = s3sim::DecodeBootScript(bytes, {.require_terminate = closed});
  if (!decoded.ok()) {
    ADD_FAILURE() << "boot-script table at offset " << decoded.error->offset << ": " << decoded.error->message;
  }
  return decoded.table.records;
}

// What a record holds, its place in the table aside.
using RecordContents = s3sim::ModelRecord;

inline std::vector<RecordContents> Contents(const std::vector<s3sim::BootScriptRecord>& records) {
  for (const s3sim::BootScriptRecord& r : records) {
    EXPECT_EQ(r.length, 19u + r.data.size()) << "record at offset " << r.offset;
  }
  return s3sim::ModelRecords(records);
}

// A register of a table: its offset and width code.
struct TableEntry {
  uint32_t offset;
  uint32_t width;
};

inline constexpr TableEntry kBridgeTable[] = {{0x1C, 0}, {0x1D, 0}, {0x18, 2}, {0x20, 2}, {0x24, 2}, {0x04, 0}};
inline constexpr TableEntry kAhciTable[] = {{0x92, 1}, {0x24, 2}, {0x04, 0}};
inline constexpr TableEntry kIdeTable[] = {{0x90, 0}, {0x09, 0}, {0x3C, 0}, {0x40, 2}, {0x44, 0}, {0x48, 0},
                                           {0x4A, 1}, {0x54, 2}, {0x74, 1}, {0x92, 1}, {0x10, 2}, {0x14, 2},
                                           {0x18, 2}, {0x1C, 2}, {0x20, 2}, {0x24, 2}, {0x04, 0}};

// The records a table should make: the registers' contents as the device holds them now, read at `read`
// and addressed to `named` (the two differ only when a request names a device or function above the
// hardware's 5 and 3 bits; such save-type-1 records are made all the same, and the request that made them
// answers EFI_INVALID_PARAMETER, since no resume can replay them).
inline std::vector<RecordContents> ExpectedRecords(s3sim::Platform& platform, std::span<const TableEntry> table,
                                                   s3sim::PciLocation named, s3sim::PciLocation read,
                                                   uint8_t save_type = 1) {
  std::vector<RecordContents> expected;
  for (const TableEntry& entry : table) {
    const unsigned bytes = s3sim::BootScriptWidthBytes(entry.width);
    const uint64_t value = platform.Pci().Read(read, entry.offset, bytes);
    RecordContents record{.opcode = s3sim::kBootScriptPciCfgWriteOpcode, .width = entry.width, .count = 1};
    if (save_type == 1) {
      record.address = (uint64_t{named.bus} << 24) | (uint64_t{named.device} << 16) |
                       (uint64_t{named.function} << 8) | entry.offset;
    } else {
      record.opcode = s3sim::kBootScriptMemWriteOpcode;
      record.address = s3sim::kPciExpressBase + s3sim::PciConfigSpace::WindowAddress(read, entry.offset);
    }
    for (unsigned i = 0; i < bytes; ++i) record.data.push_back(static_cast<uint8_t>(value >> (8 * i)));
    expected.push_back(record);
  }
  return expected;
}

inline std::vector<RecordContents> Concat(std::vector<RecordContents> a, const std::vector<RecordContents>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Gives every register of a table a distinct value (as far as the device lets it be written), so that a
// record carrying the wrong register or the wrong bytes shows.
inline void ProgramRegisters(s3sim::Platform& platform, s3sim::PciLocation at, std::span<const TableEntry> table) {
  uint8_t seed = 0x11;
  for (const TableEntry& entry : table) {
    const unsigned bytes = s3sim::BootScriptWidthBytes(entry.width);
    uint64_t value = 0;
    for (unsigned i = 0; i < bytes; ++i) value |= uint64_t{static_cast<uint8_t>(seed + 0x22 * i)} << (8 * i);
    platform.Pci().Write(at, entry.offset, bytes, value);
    seed = static_cast<uint8_t>(seed + 0x13);
  }
}

// A fresh platform with the given options; the image is loaded by the test.
class DriverTest : public testing::TestWithParam<s3sim::ImageKind> {
 protected:
  void TearDown() override {
    if (platform_) {
      EXPECT_TRUE(platform_->Violations().empty()) << testing::PrintToString(platform_->Violations());
    }
  }

  s3sim::Platform& MakePlatform(s3sim::PlatformOptions options = {}) {
    if (platform_) {
      EXPECT_TRUE(platform_->Violations().empty()) << testing::PrintToString(platform_->Violations());
    }
    platform_.reset();  // one Platform at a time: its memory sits at fixed addresses
    platform_ = std::make_unique<s3sim::Platform>(std::move(options));
    return *platform_;
  }

  // A platform with the bridge and an AHCI controller below it, and the driver loaded.
  s3sim::Platform& LoadedPlatform(s3sim::PlatformOptions options = {},
                                  s3sim::PciDeviceKind controller = s3sim::PciDeviceKind::kAhci) {
    s3sim::Platform& platform = MakePlatform(std::move(options));
    platform.Pci().Attach(kBridge, s3sim::PciDeviceKind::kBridge);
    platform.Pci().Attach(kController, controller);
    EXPECT_EQ(platform.LoadModule(GetParam()), EFI_SUCCESS);
    return platform;
  }

  s3sim::Platform& platform() { return *platform_; }

 private:
  std::unique_ptr<s3sim::Platform> platform_;
};

}  // namespace drivertest

#endif  // SATA_S3_TESTS_DRIVER_TEST_SUPPORT_H_
