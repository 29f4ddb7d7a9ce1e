// Comparing configuration space before suspend with what the resume brought back.
#include "sim/s3/RestoreReport.h"

#include <algorithm>
#include <cstdio>
#include <set>
#include <tuple>

#include "sim/memory/PhysicalMemory.h"

namespace s3sim {
namespace {

// Here digits is a minimum: shorter values are zero-padded and longer ones are kept whole, so
// Hex(4, 2) gives "0x04". The longest result, 16 digits with the prefix and the terminator, needs
// 19 of the 24 characters.
std::string Hex(uint64_t value, unsigned digits = 0) {
  char text[24];
  snprintf(text, sizeof text, "0x%0*llx", static_cast<int>(digits), static_cast<unsigned long long>(value));
  return text;
}

// Assembles the value low byte first, so bytes 86 80 with width 2 give 0x8086. There is no bounds
// check: callers must keep offset + width within the 256 snapshot bytes and width at 8 or less.
uint64_t SnapshotValue(const PciFunctionSnapshot& snapshot, uint32_t offset, unsigned width) {
  uint64_t value = 0;
  for (unsigned i = 0; i < width; ++i) value |= static_cast<uint64_t>(snapshot.bytes[offset + i]) << (8 * i);
  return value;
}

// The model's name for [offset, offset + width): the register itself, a bit range of one register
// ("Command[7:0]"), the registers it covers whole joined by " + ", or the offset when none of these fit.
std::string NameOf(PciDeviceKind kind, uint32_t offset, unsigned width) {
  std::vector<const PciRegisterSpec*> overlapping;
  for (const PciRegisterSpec& reg : PciNamedRegisters(kind)) {
    // Half-open ranges: a register that ends exactly where the access starts does not overlap it.
    if (reg.offset < offset + width && offset < reg.offset + reg.width) overlapping.push_back(&reg);
  }
  if (overlapping.size() == 1) {
    const PciRegisterSpec& reg = *overlapping.front();
    if (reg.offset == offset && reg.width == width) return reg.name;
    if (reg.offset <= offset && offset + width <= reg.offset + reg.width) {
      // Bits count from the register's own start. A 1-byte access at 0x05 inside a 2-byte register
      // at 0x04 gives low = 8 and the suffix "[15:8]".
      const unsigned low = 8 * (offset - reg.offset);
      return std::string(reg.name) + "[" + std::to_string(low + 8 * width - 1) + ":" + std::to_string(low) + "]";
    }
  }
  // Taking front and back as the outer edges relies on PciNamedRegisters listing registers in
  // offset order. Two 2-byte registers at 0x04 and 0x06 are joined for a 4-byte access at 0x04.
  if (overlapping.size() > 1 && overlapping.front()->offset == offset &&
      overlapping.back()->offset + overlapping.back()->width == offset + width) {
    std::string joined;
    for (const PciRegisterSpec* reg : overlapping) joined += (joined.empty() ? "" : " + ") + std::string(reg->name);
    return joined;
  }
  // Also reached when the access is wider than the single register it touches, since that name
  // alone would hide the extra bytes.
  return Hex(offset, 2);
}

// The configuration registers one replayed record wrote, as (location, offset, width); accesses outside
// the 256 bytes a snapshot holds are left out.
using Targets = std::set<std::tuple<PciLocation, uint32_t, unsigned>>;

// Targets is a set, so a register written repeatedly with one width is compared once, while the
// same offset written with two widths gives two entries. Only places are collected, not the data
// written.
void CollectTargets(const BootScriptRecordView& record, Targets& out) {
  const unsigned n = BootScriptWidthBytes(record.width);
  const bool fifo = BootScriptAccessModeOf(record.width) == BootScriptAccessMode::kFifo;
  for (uint32_t i = 0; i < record.count; ++i) {
    // FIFO accesses all hit the same address; the other modes advance by the width, so access 3 of
    // a 2-byte record lands 6 bytes on. The cast keeps the product from wrapping in 32 bits.
    const uint64_t step = fifo ? 0 : static_cast<uint64_t>(i) * n;
    PciLocation at;
    uint64_t offset = 0;
    if (record.opcode == kBootScriptPciCfgWriteOpcode) {
      const BootScriptPciAddress pci = DecodeBootScriptPciAddress(record.address);
      // The location is the same for every access of the record, so a bad one ends the whole
      // record.
      if (pci.upper != 0 || pci.device > kPciMaxDevice || pci.function > kPciMaxFunction) return;
      at = {pci.bus, pci.device, pci.function};
      offset = pci.reg + step;
    } else if (record.opcode == kBootScriptMemWriteOpcode) {
      const uint64_t address = record.address + step;
      // The first test catches an address that wrapped past the top of the address space. Each
      // access is judged alone, because a record may have only some of its accesses in the window.
      if (address < record.address || !PciConfigSpace::InWindow(address, n)) continue;
      const uint64_t in_window = address - kPciExpressBase;
      // Window layout: bus from bit 20 up, device in bits 19..15, function in bits 14..12,
      // register in the low 12 bits. An in_window of 0xFA092 is bus 0, device 0x1F, function 2,
      // register 0x92.
      at = {static_cast<uint8_t>(in_window >> 20), static_cast<uint8_t>((in_window >> 15) & 0x1F),
            static_cast<uint8_t>((in_window >> 12) & 0x7)};
      offset = in_window & 0xFFF;
    } else {
      return;
    }
    // Keeps later SnapshotValue calls inside the snapshot array: a 4-byte access at 0xFE is
    // dropped although it starts in range.
    if (offset + n > kPciHeaderAndDeviceSpecificSize) continue;
    out.insert({at, static_cast<uint32_t>(offset), n});
  }
}

size_t CountRestored(const std::vector<RegisterComparison>& registers) {
  return static_cast<size_t>(std::count_if(registers.begin(), registers.end(),
                                           [](const RegisterComparison& r) { return r.restored(); }));
}

}  // namespace

PciSnapshot TakePciSnapshot(const PciConfigSpace& pci) {
  PciSnapshot snapshot;
  for (const PciLocation& at : pci.Locations()) {
    PciFunctionSnapshot& function = snapshot[at];
    function.kind = *pci.KindAt(at);
    for (uint32_t offset = 0; offset < function.bytes.size(); offset += 4) {
      const uint64_t dword = pci.Read(at, offset, 4);
      // Splits low byte first, the order SnapshotValue reassembles.
      for (unsigned i = 0; i < 4; ++i) function.bytes[offset + i] = static_cast<uint8_t>(dword >> (8 * i));
    }
  }
  return snapshot;
}

size_t DeviceRestoreReport::NamedRestored() const { return CountRestored(named); }
size_t DeviceRestoreReport::RecordedRestored() const { return CountRestored(recorded); }

bool RestoreReport::AllRecordedRestored() const {
  // True for a report without devices, and unknown_targets plays no part in the result.
  return std::all_of(devices.begin(), devices.end(),
                     [](const DeviceRestoreReport& device) { return device.AllRecordedRestored(); });
}

const DeviceRestoreReport* RestoreReport::Find(PciLocation at) const {
  for (const DeviceRestoreReport& device : devices) {
    // The pointer refers into devices, so it lasts only while the report lives and that vector is
    // unchanged.
    if (device.location == at) return &device;
  }
  return nullptr;
}

namespace {

// The comparison, once the registers the replay wrote are known.
RestoreReport Compare(const PciSnapshot& before, const PciConfigSpace& after, const Targets& targets) {
  RestoreReport report;
  for (const auto& entry : before) {
    const PciLocation& at = entry.first;
    const PciFunctionSnapshot& snapshot = entry.second;
    DeviceRestoreReport device;
    device.location = at;
    device.kind = snapshot.kind;
    // The earlier value comes from the snapshot, the later one from a live read at the moment of
    // comparison.
    auto compare = [&](std::string name, uint32_t offset, unsigned width) {
      return RegisterComparison{std::move(name), offset, width, SnapshotValue(snapshot, offset, width),
                                after.Read(at, offset, width)};
    };
    for (const PciRegisterSpec& reg : PciNamedRegisters(snapshot.kind)) {
      if (reg.offset + reg.width <= kPciHeaderAndDeviceSpecificSize) {
        device.named.push_back(compare(reg.name, reg.offset, reg.width));
      }
    }
    // The set sorts by location, then offset, then width, which is what puts recorded in offset
    // order.
    for (const auto& [target_at, offset, width] : targets) {
      if (target_at == at) device.recorded.push_back(compare(NameOf(snapshot.kind, offset, width), offset, width));
    }
    report.devices.push_back(std::move(device));
  }
  for (const auto& [target_at, offset, width] : targets) {
    // A function written through several registers appears in several targets, so the search keeps
    // it to one entry.
    if (!before.contains(target_at) &&
        std::find(report.unknown_targets.begin(), report.unknown_targets.end(), target_at) ==
            report.unknown_targets.end()) {
      report.unknown_targets.push_back(target_at);
    }
  }
  return report;
}

}  // namespace

RestoreReport CompareRestore(const PciSnapshot& before, const PciConfigSpace& after,
                             std::span<const BootScriptRecord> replayed) {
  Targets targets;
  for (const BootScriptRecord& record : replayed) CollectTargets(record, targets);
  return Compare(before, after, targets);
}

RestoreReport CompareRestore(const PciSnapshot& before, const PciConfigSpace& after,
                             const BootScriptRecordList& replayed) {
  Targets targets;
  for (const BootScriptRecordView& record : replayed) CollectTargets(record, targets);
  return Compare(before, after, targets);
}

std::string FormatRestoreReport(const RestoreReport& report, bool list_restored) {
  std::string out;
  auto line = [&out](const std::string& prefix, const RegisterComparison& reg) {
    // Two digits per byte make both values equally wide: a 4-byte register shows eight digits
    // each.
    out += prefix + reg.name + " (" + Hex(reg.offset, 2) + ", " + std::to_string(reg.width) + " bytes): before " +
           Hex(reg.before, 2 * reg.width) + ", after " + Hex(reg.after, 2 * reg.width) + "\n";
  };
  for (const DeviceRestoreReport& device : report.devices) {
    out += device.location.ToString() + " " + PciDeviceKindName(device.kind) + ": recorded " +
           std::to_string(device.RecordedRestored()) + "/" + std::to_string(device.recorded.size()) +
           " came back, named " + std::to_string(device.NamedRestored()) + "/" + std::to_string(device.named.size()) +
           " came back\n";
    for (const RegisterComparison& reg : device.recorded) {
      if (!reg.restored()) line("  recorded, not back: ", reg);
      else if (list_restored) line("  recorded, back:     ", reg);
    }
    for (const RegisterComparison& reg : device.named) {
      if (!reg.restored()) line("  named, not back:    ", reg);
      else if (list_restored) line("  named, back:        ", reg);
    }
  }
  for (const PciLocation& at : report.unknown_targets) {
    out += at.ToString() + ": written by the replay but not present before suspend\n";
  }
  return out;
}

}  // namespace s3sim
