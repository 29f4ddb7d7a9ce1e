// SPDX-License-Identifier: BSD-2-Clause
// The restore report: after a power loss and a replay, which registers came back as they were, named by
// the device model and per register the replay wrote, each listed once with the bits that changed.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "sim/memory/PhysicalMemory.h"
#include "sim/s3/RestoreReport.h"
#include "tests/BootScriptTableBuilder.h"

namespace s3sim {
namespace {

// Checks the restore report against a small configuration space holding one bridge and one AHCI
// function. Each test snapshots that space, cuts its power, replays hand-written records into it
// and compares the snapshot with what it then holds. The same record list drives the replay and
// tells the comparison which registers count as recorded, so both calls must get the same list.
constexpr PciLocation kBridge{0, 0x1C, 0};
constexpr PciLocation kAhci{2, 0, 0};
constexpr PciLocation kAbsent{3, 0, 0};

// The width is a code, not a byte count: 2 stands for four bytes. The address packs bus, device,
// function and register, so register 0x1C of 00:1c.0 becomes 0x001C001C.
BootScriptRecord PciRecord(uint32_t width, PciLocation at, uint8_t reg, uint64_t value) {
  BootScriptRecord record;
  record.opcode = kBootScriptPciCfgWriteOpcode;
  record.width = width;
  record.count = 1;
  record.address = (uint64_t{at.bus} << 24) | (uint64_t{at.device} << 16) | (uint64_t{at.function} << 8) | reg;
  record.data = testing::BootScriptTableBuilder::Value(width, value);
  return record;
}

// Register 0 is only a placeholder: the opcode and address are replaced, while width, count and
// data stay. The new address is absolute, with the window's base included.
BootScriptRecord WindowRecord(uint32_t width, PciLocation at, uint32_t reg, uint64_t value) {
  BootScriptRecord record = PciRecord(width, at, 0, value);
  record.opcode = kBootScriptMemWriteOpcode;
  record.address = kPciExpressBase + PciConfigSpace::WindowAddress(at, reg);
  return record;
}

// What the resume path would do with the records, straight into configuration space.
void Replay(PciConfigSpace& pci, const std::vector<BootScriptRecord>& records) {
  for (const BootScriptRecord& record : records) {
    uint64_t value = 0;
    // Data bytes are little-endian: 00 01 02 00 gives 0x00020100. Widening each byte first keeps
    // the later shifts within 64 bits. One value per record is enough because the builders set
    // count to 1.
    for (size_t i = 0; i < record.data.size(); ++i) value |= uint64_t{record.data[i]} << (8 * i);
    const unsigned n = BootScriptWidthBytes(record.width);
    if (record.opcode == kBootScriptMemWriteOpcode) {
      pci.WriteWindow(record.address, n, value);
    } else {
      const BootScriptPciAddress a = DecodeBootScriptPciAddress(record.address);
      pci.Write({a.bus, a.device, a.function}, a.reg, n, value);
    }
  }
}

class RestoreReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pci_.Attach(kBridge, PciDeviceKind::kBridge);
    pci_.Attach(kAhci, PciDeviceKind::kAhci);
    // Configured as firmware leaves them before suspend.
    pci_.Write(kBridge, 0x18, 4, 0x00020100);
    // The low nibble is read-only and reads as 1, so the record for this register holds 0x21
    // although 0x20 is written.
    pci_.Write(kBridge, 0x1C, 1, 0x20);
    pci_.Write(kBridge, 0x20, 4, 0xFEB0FEB0);  // memory window: not recorded
    pci_.Write(kBridge, 0x04, 2, 0x0007);
    // Software clears Status error bits by writing ones and cannot set them, so the device side
    // has to raise this one.
    pci_.SetByDevice(kBridge, 0x06, 2, 0x2000);  // a master abort seen before suspend
    pci_.Write(kAhci, 0x24, 4, 0xFEB00000);
    pci_.Write(kAhci, 0x92, 2, 0x000F);
    pci_.Write(kAhci, 0x04, 2, 0x0006);
    records_ = {PciRecord(0, kBridge, 0x1C, 0x21),  PciRecord(2, kBridge, 0x18, 0x00020100),
                PciRecord(0, kBridge, 0x04, 0x07),  PciRecord(1, kAhci, 0x92, 0x000F),
                WindowRecord(2, kAhci, 0x24, 0xFEB00000), PciRecord(0, kAhci, 0x04, 0x06)};
  }
  PciConfigSpace pci_;
  std::vector<BootScriptRecord> records_;
};

TEST_F(RestoreReportTest, ComparesRecordedAndNamedRegistersPerDevice) {
  const PciSnapshot before = TakePciSnapshot(pci_);
  pci_.PowerLoss();
  Replay(pci_, records_);

  const RestoreReport report = CompareRestore(before, pci_, records_);
  ASSERT_EQ(report.devices.size(), 2u);
  EXPECT_TRUE(report.AllRecordedRestored());

  const DeviceRestoreReport* bridge = report.Find(kBridge);
  ASSERT_NE(bridge, nullptr);
  ASSERT_EQ(bridge->recorded.size(), 3u);
  EXPECT_EQ(bridge->recorded[0].name, "Command[7:0]");
  EXPECT_EQ(bridge->recorded[1].name,
            "Primary Bus Number + Secondary Bus Number + Subordinate Bus Number + Secondary Latency Timer");
  EXPECT_EQ(bridge->recorded[2].name, "I/O Base");
  EXPECT_EQ(bridge->recorded[2].after, 0x21u) << "the read-only low nibble is part of what is compared";
  // Named registers the replay does not cover did not come back: the memory window and the error bit.
  std::vector<std::string> not_back;
  for (const RegisterComparison& reg : bridge->named) {
    if (!reg.restored()) not_back.push_back(reg.name);
  }
  EXPECT_EQ(not_back, (std::vector<std::string>{"Status", "Memory Base", "Memory Limit"}));

  const DeviceRestoreReport* ahci = report.Find(kAhci);
  ASSERT_NE(ahci, nullptr);
  ASSERT_EQ(ahci->recorded.size(), 3u);
  EXPECT_EQ(ahci->recorded[1].name, "AHCI Base Address") << "a memory write into the window counts as recorded";
  EXPECT_EQ(ahci->recorded[2].name, "Port Control (0x92)");
  EXPECT_EQ(ahci->NamedRestored(), ahci->named.size());

  const std::string text = FormatRestoreReport(report);
  EXPECT_NE(text.find("00:1c.0 bridge: NOT BACK; recorded 3/3 came back"), std::string::npos) << text;
  EXPECT_NE(text.find("NOT BACK: Status (0x06, 16-bit) 0x2000 -> 0x0000 (bit 13 Received Master Abort 1 -> 0, not "
                      "recorded)"),
            std::string::npos)
      << text;
}

// A replay that writes a different value, or a function that was not there before suspend, shows up.
TEST_F(RestoreReportTest, NamesRegistersThatCameBackDifferent) {
  const PciSnapshot before = TakePciSnapshot(pci_);
  pci_.PowerLoss();
  // Index 3 is the Port Control record. Changing it after the snapshot leaves 0x000F as the value
  // before, against 0x0003 after.
  records_[3] = PciRecord(1, kAhci, 0x92, 0x0003);
  records_.push_back(PciRecord(0, kAbsent, 0x04, 0x07));
  Replay(pci_, records_);

  const RestoreReport report = CompareRestore(before, pci_, records_);
  EXPECT_FALSE(report.AllRecordedRestored());
  const DeviceRestoreReport* ahci = report.Find(kAhci);
  ASSERT_NE(ahci, nullptr);
  EXPECT_EQ(ahci->RecordedRestored(), 2u);
  EXPECT_EQ(ahci->recorded[2].before, 0x000Fu);
  EXPECT_EQ(ahci->recorded[2].after, 0x0003u);
  EXPECT_TRUE(report.Find(kBridge)->AllRecordedRestored());
  // The target was never attached, so it is listed here instead of among the devices.
  EXPECT_EQ(report.unknown_targets, (std::vector<PciLocation>{kAbsent}));
}

// The bits of a register that changed, by the model's fields, numbered within the register that holds the
// comparison: the upper byte of Command alone is bits 15-8.
TEST(ChangedBits, NamedByTheFieldsOfTheRegisterThatHoldsThem) {
  struct Case {
    const char* what;
    PciDeviceKind kind;
    RegisterComparison reg;
    const char* text;
  };
  const Case cases[] = {
      {"one bit", PciDeviceKind::kAhci, {"Command", 0x04, 2, 0x0407, 0x0007}, "bit 10 Interrupt Disable 1 -> 0"},
      {"two fields, high first", PciDeviceKind::kBridge, {"Command", 0x04, 2, 0x0107, 0x0004},
       "bit 8 SERR# Enable 1 -> 0, bit 1 Memory Space 1 -> 0, bit 0 I/O Space 1 -> 0"},
      {"a byte of a register", PciDeviceKind::kAhci, {"Command[15:8]", 0x05, 1, 0x04, 0x00}, "bit 10 Interrupt Disable 1 -> 0"},
      {"a two-bit field", PciDeviceKind::kIde, {"Status", 0x06, 2, 0x0200, 0x0400}, "bits 10-9 DEVSEL Timing 0x1 -> 0x2"},
      {"bits no field covers", PciDeviceKind::kBridge, {"Bridge Control", 0x3E, 2, 0xF000, 0x0000}, "bits 15-12 0xF -> 0x0"},
      {"a register without fields", PciDeviceKind::kAhci, {"Interrupt Line", 0x3C, 1, 0x0B, 0xFF}, ""},
      {"a plain function", PciDeviceKind::kPlain, {"0x04", 0x04, 4, 0x0407, 0x0007}, ""},
      {"no change", PciDeviceKind::kAhci, {"Command", 0x04, 2, 0x0407, 0x0407}, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ChangedBitsText(ChangedBitsOf(c.kind, c.reg)), c.text) << c.what;
  }
}

// Each register once: a recorded dword the model names byte by byte is told by those bytes, the command byte
// by Command; a set register the model does not name is listed by its offset.
TEST(RestoreRegisters, EachRegisterIsListedOnce) {
  constexpr PciLocation kAt{0, 0x1C, 0};
  PciConfigSpace pci;
  pci.Attach(kAt, PciDeviceKind::kBridge);
  pci.Write(kAt, 0x18, 4, 0x00020100);
  pci.Write(kAt, 0x04, 2, 0x0107);
  const PciSnapshot before = TakePciSnapshot(pci, {{kAt, {{0x04, 2}, {0x40, 4}}}});
  pci.PowerLoss();
  const std::vector<BootScriptRecord> records = {PciRecord(2, kAt, 0x18, 0x00020100), PciRecord(0, kAt, 0x04, 0x07)};
  Replay(pci, records);
  const RestoreReport report = CompareRestore(before, pci, records);
  const DeviceRestoreReport& device = report.devices.at(0);
  std::vector<std::string> names;
  for (const RegisterVerdict& verdict : device.Registers()) {
    names.push_back(verdict.reg.name);
    if (verdict.reg.name == "Command") {
      EXPECT_EQ(verdict.recorded, Recording::kPart);
      EXPECT_TRUE(verdict.set);
    }
    if (verdict.reg.name == "Secondary Bus Number") EXPECT_EQ(verdict.recorded, Recording::kWhole);
  }
  EXPECT_EQ(std::count(names.begin(), names.end(), "Command"), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), "0x40"), 1) << "set, named by no model";
  EXPECT_EQ(names.size(), device.named.size() + 1);
  ASSERT_EQ(device.NotBack().size(), 1u);
  EXPECT_EQ(RegisterVerdictText(device.NotBack()[0]),
            "Command (0x04, 16-bit) 0x0107 -> 0x0007 (bit 8 SERR# Enable 1 -> 0, part recorded)");
  EXPECT_FALSE(device.Back());
}

}  // namespace
}  // namespace s3sim
