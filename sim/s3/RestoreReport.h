// What an S3 cycle brought back. A snapshot takes the first 256 bytes of every attached function (right
// before S3 entry, say); after the resume, CompareRestore says register by register which came back as
// they were and which did not: every named register of each device model, and every register a replayed
// boot-script record wrote (PCI configuration writes, and memory writes that land in the PCI Express
// window).
#ifndef SATA_S3_SIM_S3_RESTORE_REPORT_H_
#define SATA_S3_SIM_S3_RESTORE_REPORT_H_

#include <array>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "sim/s3/BootScriptReader.h"
#include "sim/pci/PciConfigSpace.h"

namespace s3sim {

struct PciFunctionSnapshot {
  PciDeviceKind kind = PciDeviceKind::kPlain;
  std::array<uint8_t, kPciHeaderAndDeviceSpecificSize> bytes{};
};
using PciSnapshot = std::map<PciLocation, PciFunctionSnapshot>;

PciSnapshot TakePciSnapshot(const PciConfigSpace& pci);

struct RegisterComparison {
  std::string name;  // the model's name, or "0x92" for a recorded register the model does not name
  uint32_t offset = 0;
  unsigned width = 0;  // bytes
  uint64_t before = 0;
  uint64_t after = 0;
  bool restored() const { return before == after; }
};

struct DeviceRestoreReport {
  PciLocation location;
  PciDeviceKind kind = PciDeviceKind::kPlain;
  std::vector<RegisterComparison> named;     // every named register of the model, in offset order
  std::vector<RegisterComparison> recorded;  // every register a replayed record wrote, in offset order
  size_t NamedRestored() const;
  size_t RecordedRestored() const;
  bool AllRecordedRestored() const { return RecordedRestored() == recorded.size(); }
};

struct RestoreReport {
  std::vector<DeviceRestoreReport> devices;  // every function of the snapshot, in location order
  // Functions the replay wrote that the snapshot does not hold (absent before suspend); named for traces.
  std::vector<PciLocation> unknown_targets;
  bool AllRecordedRestored() const;
  const DeviceRestoreReport* Find(PciLocation at) const;
};

// Compares the snapshot with the configuration space as it is now. A function attached after the snapshot
// was taken is not compared.
RestoreReport CompareRestore(const PciSnapshot& before, const PciConfigSpace& after,
                             std::span<const BootScriptRecord> replayed);
RestoreReport CompareRestore(const PciSnapshot& before, const PciConfigSpace& after,
                             const BootScriptRecordList& replayed);

// The readable form: one block per device, one line per register that did not come back and a count of
// those that did.
std::string FormatRestoreReport(const RestoreReport& report, bool list_restored = false);

}  // namespace s3sim

#endif  // SATA_S3_SIM_S3_RESTORE_REPORT_H_
