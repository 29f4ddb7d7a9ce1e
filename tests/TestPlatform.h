// SPDX-License-Identifier: BSD-2-Clause
// Shared pieces of the whole-cycle suites (S3Cycle, MixedModules): two small SATA platforms described as
// data, configured the way firmware and then the operating system would configure them, the request that
// records each, and one suspend-to-RAM cycle with the restore report it yields.
//
//   AHCI platform                          IDE platform
//   00:1c.0 bridge, secondary bus 2        00:1f.2 integrated IDE controller, no bridge
//   02:00.0 AHCI controller                "IDE0" names 00:1f.2 in bytes 5..7, the location its
//   "AHCI" names both                      whole register walk is read and recorded at
//
// The two platforms use disjoint locations, so one machine can carry both.
#ifndef SATA_S3_TESTS_TEST_PLATFORM_H_
#define SATA_S3_TESTS_TEST_PLATFORM_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "sim/probe/CaptureModel.h"
#include "sim/s3/BootScriptReader.h"
#include "sim/pci/PciConfigSpace.h"
#include "sim/memory/PhysicalMemory.h"
#include "sim/Platform.h"
#include "sim/s3/RestoreReport.h"

namespace cycletest {

using s3sim::BootScriptRecord;
using s3sim::PciDeviceKind;
using s3sim::PciLocation;

inline constexpr uint8_t kSaveTypePciConfig = 1;
inline constexpr uint8_t kSaveTypeMemory = 2;

struct RegisterWrite {
  PciLocation at;
  uint32_t offset = 0;
  unsigned bytes = 0;
  uint64_t value = 0;
};

// Consecutive records of one request that land on one function.
struct RecordRun {
  PciLocation at;
  size_t count = 0;
};

struct SataPlatform {
  const char* name;
  uint32_t signature;
  std::vector<std::pair<PciLocation, PciDeviceKind>> devices;
  PciLocation bridge_bytes;      // command bytes 5..7
  PciLocation controller_bytes;  // command bytes 9..11
  std::vector<RegisterWrite> firmware;   // set up before the first request
  std::vector<RegisterWrite> os_boot;    // changed by the operating system after exit boot services
  std::vector<RegisterWrite> os_resume;  // changed by the operating system after a resume
  std::vector<RecordRun> request_targets;  // where the records of one request go, in record order
  // Named registers that the first S3 cycle does not bring back, per function: what the register walks
  // leave out (the upper Command byte, registers outside the tables).
  std::map<PciLocation, std::set<std::string>> not_preserved;

  size_t RecordsPerRequest() const {
    size_t records = 0;
    for (const RecordRun& run : request_targets) records += run.count;
    return records;
  }

  s3sim::SataCommand Command(uint8_t save_type) const {
    return s3sim::SataCommand::For(signature, bridge_bytes, controller_bytes, save_type);
  }
};

inline constexpr PciLocation kRootPortBridge{0x00, 0x1C, 0x0};
inline constexpr PciLocation kAhciController{0x02, 0x00, 0x0};
inline constexpr PciLocation kIdeController{0x00, 0x1F, 0x2};

// Every register a request records is given a value other than its reset value, so a register that the
// replay missed cannot pass for restored.
inline const SataPlatform& AhciPlatform() {
  static const SataPlatform platform{
      .name = "Ahci",
      .signature = s3sim::kSignatureAhci,
      .devices = {{kRootPortBridge, PciDeviceKind::kBridge}, {kAhciController, PciDeviceKind::kAhci}},
      .bridge_bytes = kRootPortBridge,
      .controller_bytes = kAhciController,
      .firmware =
          {
              {kRootPortBridge, 0x18, 4, 0x00020200},  // primary 0, secondary 2, subordinate 2
              {kRootPortBridge, 0x1C, 1, 0xD0},        // I/O window 0xD000..0xDFFF
              {kRootPortBridge, 0x1D, 1, 0xD0},
              {kRootPortBridge, 0x20, 4, 0xFEA0FE90},  // memory window 0xFE900000..0xFEAFFFFF
              {kRootPortBridge, 0x24, 4, 0xCFF0C000},  // prefetchable window 0xC0000000..0xCFFFFFFF
              {kRootPortBridge, 0x3E, 2, 0x0003},      // Bridge Control: parity and SERR# forwarding
              {kRootPortBridge, 0x04, 2, 0x0107},      // I/O, memory, bus master, SERR#
              {kAhciController, 0x24, 4, 0xFEA00000},  // AHCI Base Address
              {kAhciController, 0x92, 2, 0x000F},      // all four ports enabled
              {kAhciController, 0x3C, 1, 0x0B},        // Interrupt Line
              {kAhciController, 0x04, 2, 0x0006},      // memory, bus master
          },
      .os_boot =
          {
              {kAhciController, 0x24, 4, 0xFEA02000},  // the OS moves the HBA registers
              {kAhciController, 0x04, 2, 0x0406},      // and masks INTx
          },
      .os_resume =
          {
              {kAhciController, 0x92, 2, 0x0003},  // two ports left enabled
              {kAhciController, 0x04, 2, 0x0406},
          },
      .request_targets = {{kRootPortBridge, s3sim::ModelBridgeTable().size()},
                          {kAhciController, s3sim::ModelAhciTable().size()}},
      .not_preserved =
          {
              {kRootPortBridge, {"Command", "Bridge Control"}},
              {kAhciController, {"Command", "Interrupt Line"}},
          },
  };
  return platform;
}

inline const SataPlatform& IdePlatform() {
  static const SataPlatform platform{
      .name = "Ide",
      .signature = s3sim::kSignatureIde0,
      .devices = {{kIdeController, PciDeviceKind::kIde}},
      .bridge_bytes = kIdeController,
      .controller_bytes = kIdeController,
      .firmware =
          {
              {kIdeController, 0x09, 1, 0x05},        // both channels in native mode
              {kIdeController, 0x10, 4, 0x0000D000},  // primary command block
              {kIdeController, 0x14, 4, 0x0000D008},  // primary control block
              {kIdeController, 0x18, 4, 0x0000D010},  // secondary command block
              {kIdeController, 0x1C, 4, 0x0000D018},  // secondary control block
              {kIdeController, 0x20, 4, 0x0000D020},  // bus-master IDE
              {kIdeController, 0x24, 4, 0x0000D030},  // index/data pair
              {kIdeController, 0x3C, 1, 0x0E},        // Interrupt Line
              {kIdeController, 0x40, 4, 0xE307E307},  // channel timing
              {kIdeController, 0x44, 1, 0x33},
              {kIdeController, 0x48, 1, 0x05},
              {kIdeController, 0x4A, 2, 0x0201},
              {kIdeController, 0x54, 4, 0x00001011},
              {kIdeController, 0x74, 2, 0x0100},
              {kIdeController, 0x90, 1, 0x40},
              {kIdeController, 0x92, 2, 0x000F},
              {kIdeController, 0x04, 2, 0x0005},  // I/O, bus master
          },
      .os_boot =
          {
              {kIdeController, 0x4A, 2, 0x0102},  // the OS retunes the DMA timing
              {kIdeController, 0x04, 2, 0x0405},  // and masks INTx
          },
      .os_resume =
          {
              {kIdeController, 0x40, 4, 0xE377E377},
              {kIdeController, 0x04, 2, 0x0405},
          },
      // The bridge table and then the IDE table, all at bytes 5..7.
      .request_targets = {{kIdeController, s3sim::ModelBridgeTable().size() + s3sim::ModelIdeTable().size()}},
      .not_preserved = {{kIdeController, {"Command"}}},
  };
  return platform;
}

// The devices attached and set up as firmware leaves them before it asks for the first save.
inline void AttachAndConfigure(s3sim::Platform& platform, const SataPlatform& setup) {
  for (const auto& [at, kind] : setup.devices) platform.Pci().Attach(at, kind);
  for (const RegisterWrite& write : setup.firmware) platform.Pci().Write(write.at, write.offset, write.bytes, write.value);
}

// The operating system writes configuration space through the memory-mapped window.
inline void OsConfigure(s3sim::Platform& platform, std::span<const RegisterWrite> writes) {
  for (const RegisterWrite& write : writes) {
    std::vector<uint8_t> bytes(write.bytes);
    for (unsigned i = 0; i < write.bytes; ++i) bytes[i] = static_cast<uint8_t>(write.value >> (8 * i));
    platform.OsWrite(s3sim::kPciExpressBase + s3sim::PciConfigSpace::WindowAddress(write.at, write.offset), bytes);
  }
}

// The configuration register a replayed record writes: from the boot-script PCI address of a
// configuration write, or from the window address of a memory write.
struct RecordTarget {
  PciLocation at;
  uint32_t offset = 0;
};
inline std::optional<RecordTarget> TargetOf(const s3sim::BootScriptRecordView& record) {
  if (record.opcode == s3sim::kBootScriptPciCfgWriteOpcode) {
    const s3sim::BootScriptPciAddress pci = s3sim::DecodeBootScriptPciAddress(record.address);
    if (pci.upper != 0) return std::nullopt;
    return RecordTarget{{pci.bus, pci.device, pci.function}, pci.reg};
  }
  if (record.opcode == s3sim::kBootScriptMemWriteOpcode &&
      s3sim::PciConfigSpace::InWindow(record.address, s3sim::BootScriptWidthBytes(record.width))) {
    const uint64_t offset = record.address - s3sim::kPciExpressBase;
    return RecordTarget{{static_cast<uint8_t>(offset >> 20), static_cast<uint8_t>((offset >> 15) & 0x1F),
                         static_cast<uint8_t>((offset >> 12) & 0x7)},
                        static_cast<uint32_t>(offset & 0xFFF)};
  }
  return std::nullopt;
}

// The replay is made of one block per request, in the order the requests were made; every record of a
// block is of the save type's kind and lands on the function its request's register walk names.
inline testing::AssertionResult ReplayedInRequestOrder(const s3sim::BootScriptRecordList& replayed,
                                                       std::span<const SataPlatform* const> requests,
                                                       uint8_t save_type) {
  const uint16_t opcode =
      save_type == kSaveTypeMemory ? s3sim::kBootScriptMemWriteOpcode : s3sim::kBootScriptPciCfgWriteOpcode;
  size_t index = 0;
  for (size_t request = 0; request < requests.size(); ++request) {
    for (const RecordRun& run : requests[request]->request_targets) {
      for (size_t i = 0; i < run.count; ++i, ++index) {
        if (index >= replayed.size()) {
          return testing::AssertionFailure() << "the replay ends after " << replayed.size() << " records, inside request "
                                             << request << " (" << requests[request]->name << ")";
        }
        const s3sim::BootScriptRecordView record = replayed[index];
        const std::optional<RecordTarget> target = TargetOf(record);
        if (record.opcode != opcode || record.count != 1 || !target || target->at != run.at) {
          return testing::AssertionFailure()
                 << "record " << index << " of request " << request << " (" << requests[request]->name
                 << "): " << s3sim::DescribeBootScriptRecord(record) << "; expected a " << s3sim::BootScriptOpcodeName(opcode)
                 << " of one access to " << run.at.ToString();
        }
      }
    }
  }
  if (index != replayed.size()) {
    return testing::AssertionFailure() << "the replay holds " << replayed.size() - index
                                       << " records more than the requests made; the first is "
                                       << s3sim::DescribeBootScriptRecord(replayed[index]);
  }
  return testing::AssertionSuccess();
}

// A record as the table holds it, for comparing two replays.
using RecordKey = std::tuple<uint32_t, uint16_t, uint32_t, uint32_t, uint64_t, std::vector<uint8_t>>;
inline std::vector<RecordKey> Keys(std::span<const BootScriptRecord> records) {
  std::vector<RecordKey> keys;
  for (const BootScriptRecord& r : records) keys.emplace_back(r.offset, r.opcode, r.width, r.count, r.address, r.data);
  return keys;
}

struct CycleResult {
  s3sim::PciSnapshot before;  // right before S3 entry
  s3sim::PciSnapshot lost;    // right after the power loss
  s3sim::ResumeReport resume;
  s3sim::RestoreReport restore;
};

// S3 entry, power loss and resume, with the snapshots around them and the per-device report.
inline CycleResult SuspendAndResume(s3sim::Platform& platform) {
  CycleResult cycle;
  cycle.before = s3sim::TakePciSnapshot(platform.Pci());
  platform.S3Entry();
  platform.PowerLoss();
  cycle.lost = s3sim::TakePciSnapshot(platform.Pci());
  cycle.resume = platform.S3Resume();
  cycle.restore = s3sim::CompareRestore(cycle.before, platform.Pci(), cycle.resume.replayed);
  return cycle;
}

// The recorded registers that the power loss really changed; equal to the number of recorded registers
// when the cycle restored something at every one of them.
inline size_t RecordedLostAtPowerLoss(const CycleResult& cycle) {
  size_t lost = 0;
  for (const s3sim::DeviceRestoreReport& device : cycle.restore.devices) {
    const s3sim::PciFunctionSnapshot& after_loss = cycle.lost.at(device.location);
    for (const s3sim::RegisterComparison& reg : device.recorded) {
      uint64_t value = 0;
      for (unsigned i = 0; i < reg.width; ++i) value |= uint64_t{after_loss.bytes[reg.offset + i]} << (8 * i);
      lost += value != reg.before;
    }
  }
  return lost;
}

inline size_t RecordedRegisters(const s3sim::RestoreReport& report) {
  size_t registers = 0;
  for (const s3sim::DeviceRestoreReport& device : report.devices) registers += device.recorded.size();
  return registers;
}

// The named registers of each function that did not come back, by name; functions with none are left out.
inline std::map<PciLocation, std::set<std::string>> NamedNotPreserved(const s3sim::RestoreReport& report) {
  std::map<PciLocation, std::set<std::string>> names;
  for (const s3sim::DeviceRestoreReport& device : report.devices) {
    for (const s3sim::RegisterComparison& reg : device.named) {
      if (!reg.restored()) names[device.location].insert(reg.name);
    }
  }
  return names;
}

inline std::string LocationNames(const std::map<PciLocation, std::set<std::string>>& names) {
  std::string text;
  for (const auto& [at, set] : names) {
    text += at.ToString() + ":";
    for (const std::string& name : set) text += " \"" + name + "\"";
    text += "\n";
  }
  return text;
}

// A LockBox record of the shared queue, read by its published layout, or nullopt.
inline std::optional<s3sim::LockBoxRecordView> FindLockBox(const s3sim::Platform& platform, const EFI_GUID& guid) {
  for (const s3sim::LockBoxRecordView& record : platform.ReadLockBoxes().lockboxes) {
    if (std::memcmp(&record.guid, &guid, sizeof(EFI_GUID)) == 0) return record;
  }
  return std::nullopt;
}

// One platform per test, with violations of the platform's rules failing the test.
template <typename Param>
class PlatformTest : public testing::TestWithParam<Param> {
 protected:
  void TearDown() override {
    if (platform_) {
      EXPECT_TRUE(platform_->Violations().empty()) << testing::PrintToString(platform_->Violations());
    }
  }

  s3sim::Platform& MakePlatform(s3sim::PlatformOptions options = {}) {
    platform_.reset();  // one Platform at a time: its memory sits at fixed addresses
    platform_ = std::make_unique<s3sim::Platform>(std::move(options));
    return *platform_;
  }

  EFI_STATUS Send(const s3sim::SataCommand& command) { return platform_->SendCommand(command).status; }

 private:
  std::unique_ptr<s3sim::Platform> platform_;
};

}  // namespace cycletest

#endif  // SATA_S3_TESTS_TEST_PLATFORM_H_
