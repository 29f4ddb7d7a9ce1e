// SPDX-License-Identifier: BSD-2-Clause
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

// The register tables and what each command records, as the capture model has them: the model is the
// oracle the driver is checked against, so a register added to a table changes the model and the driver,
// and every count here follows.
using TableEntry = s3sim::ModelTableEntry;
inline const std::span<const TableEntry> kBridgeTable = s3sim::ModelBridgeTable();
inline const std::span<const TableEntry> kAhciTable = s3sim::ModelAhciTable();
inline const std::span<const TableEntry> kIdeTable = s3sim::ModelIdeTable();
inline const size_t kAhciRecords = kBridgeTable.size() + kAhciTable.size();  // "AHCI": the bridge, the controller
inline const size_t kIdeRecords = kBridgeTable.size() + kIdeTable.size();    // "IDE0": both tables at the bridge

// The records a command should make, every one accepted, with the registers as the devices hold them now.
inline std::vector<RecordContents> ExpectedRecords(s3sim::Platform& platform, const s3sim::SataCommand& command) {
  return s3sim::ExpectedCapture(platform.Pci(), command.Bytes()).records;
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
