// SPDX-License-Identifier: BSD-2-Clause
// Comparing configuration space before suspend with what the resume brought back.
#include "sim/s3/RestoreReport.h"

#include <algorithm>
#include <cstdio>
#include <set>
#include <tuple>

#include "sim/memory/PhysicalMemory.h"
#include "sim/pci/PciRegisterFields.h"

namespace s3sim {
namespace {

std::string Hex(uint64_t value, unsigned digits = 0) {
  char text[24];
  snprintf(text, sizeof text, "0x%0*llX", static_cast<int>(digits), static_cast<unsigned long long>(value));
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

// The configuration registers one replayed record wrote, as (location, offset, width); accesses past the
// 4 KiB of a function are left out.
using Targets = std::set<std::tuple<PciLocation, uint32_t, unsigned>>;

void CollectTargets(const BootScriptRecordView& record, Targets& out) {
  const unsigned n = BootScriptWidthBytes(record.width);
  const bool fifo = BootScriptAccessModeOf(record.width) == BootScriptAccessMode::kFifo;
  for (uint32_t i = 0; i < record.count; ++i) {
    const uint64_t step = fifo ? 0 : static_cast<uint64_t>(i) * n;
    PciLocation at;
    uint64_t offset = 0;
    if (record.opcode == kBootScriptPciCfgWriteOpcode) {
      const BootScriptPciAddress pci = DecodeBootScriptPciAddress(record.address);
      if (pci.upper != 0 || pci.device > kPciMaxDevice || pci.function > kPciMaxFunction) return;
      at = {pci.bus, pci.device, pci.function};
      offset = pci.reg + step;
    } else if (record.opcode == kBootScriptMemWriteOpcode) {
      const uint64_t address = record.address + step;
      if (address < record.address || !PciConfigSpace::InWindow(address, n)) continue;
      const uint64_t in_window = address - kPciExpressBase;
      at = {static_cast<uint8_t>(in_window >> 20), static_cast<uint8_t>((in_window >> 15) & 0x1F),
            static_cast<uint8_t>((in_window >> 12) & 0x7)};
      offset = in_window & 0xFFF;
    } else {
      return;
    }
    if (offset + n > kPciConfigSize) continue;
    out.insert({at, static_cast<uint32_t>(offset), n});
  }
}

// A set range longer than this is a source's bulk (a configuration dump), not one register.
constexpr uint32_t kMaxListedSetRange = 8;

size_t CountRestored(const std::vector<RegisterComparison>& registers) {
  return static_cast<size_t>(std::count_if(registers.begin(), registers.end(),
                                           [](const RegisterComparison& r) { return r.restored(); }));
}

bool Overlaps(uint32_t a, unsigned a_width, uint32_t b, uint64_t b_width) {
  return a < b + b_width && b < a + a_width;
}

Recording RecordingOf(const std::vector<RegisterComparison>& recorded, uint32_t offset, unsigned width) {
  bool part = false;
  for (const RegisterComparison& r : recorded) {
    if (r.offset <= offset && offset + width <= r.offset + r.width) return Recording::kWhole;
    part = part || Overlaps(r.offset, r.width, offset, width);
  }
  return part ? Recording::kPart : Recording::kNone;
}

// The marked bytes cut into pieces: each run of marked bytes within one aligned dword is one piece.
std::vector<std::pair<uint32_t, unsigned>> Pieces(const std::vector<bool>& marked) {
  std::vector<std::pair<uint32_t, unsigned>> pieces;
  for (uint32_t offset = 0; offset < marked.size();) {
    if (!marked[offset]) {
      ++offset;
      continue;
    }
    uint32_t end = offset + 1;
    while (end < marked.size() && end % 4 != 0 && marked[end]) ++end;
    pieces.push_back({offset, end - offset});
    offset = end;
  }
  return pieces;
}

}  // namespace

PciSnapshot TakePciSnapshot(const PciConfigSpace& pci, const PciSetRanges& set) {
  PciSnapshot snapshot;
  for (const PciLocation& at : pci.Locations()) {
    PciFunctionSnapshot& function = snapshot[at];
    function.kind = *pci.KindAt(at);
    if (auto found = set.find(at); found != set.end()) function.set = found->second;
    for (uint32_t offset = 0; offset < function.bytes.size(); offset += 4) {
      const uint64_t dword = pci.Read(at, offset, 4);
      for (unsigned i = 0; i < 4; ++i) function.bytes[offset + i] = static_cast<uint8_t>(dword >> (8 * i));
    }
  }
  return snapshot;
}

size_t DeviceRestoreReport::NamedRestored() const { return CountRestored(named); }
size_t DeviceRestoreReport::RecordedRestored() const { return CountRestored(recorded); }
size_t DeviceRestoreReport::SetRestored() const { return CountRestored(set); }

bool DeviceRestoreReport::Back() const {
  return NamedRestored() == named.size() && AllRecordedRestored() && SetRestored() == set.size() &&
         rest_not_back.empty();
}

std::vector<RegisterVerdict> DeviceRestoreReport::Registers() const {
  std::vector<RegisterVerdict> list;
  auto add = [&](const RegisterComparison& reg, bool is_named) {
    RegisterVerdict verdict{reg, RecordingOf(recorded, reg.offset, reg.width), is_named, false, {}};
    for (const PciByteRange& range : set_ranges) verdict.set = verdict.set || Overlaps(reg.offset, reg.width, range.offset, range.length);
    if (!reg.restored()) verdict.changed = ChangedBitsOf(kind, reg);
    list.push_back(std::move(verdict));
  };
  for (const RegisterComparison& reg : named) add(reg, true);
  // A record of registers the model names is told by those registers; one that reaches bytes no named
  // register holds is listed itself.
  for (const RegisterComparison& reg : recorded) {
    bool whole = true;
    for (uint32_t at = reg.offset; at < reg.offset + reg.width && whole; ++at) {
      whole = std::any_of(named.begin(), named.end(), [at](const RegisterComparison& n) { return Overlaps(n.offset, n.width, at, 1); });
    }
    if (!whole) add(reg, false);
  }
  for (const RegisterComparison& reg : set) {
    const bool listed = std::any_of(list.begin(), list.end(), [&](const RegisterVerdict& v) {
      return v.reg.offset == reg.offset && v.reg.width == reg.width;
    });
    if (!listed) add(reg, false);
  }
  for (const RegisterComparison& reg : rest_not_back) add(reg, false);
  std::stable_sort(list.begin(), list.end(), [](const RegisterVerdict& a, const RegisterVerdict& b) {
    return a.reg.offset != b.reg.offset ? a.reg.offset < b.reg.offset : a.reg.width < b.reg.width;
  });
  return list;
}

std::vector<RegisterVerdict> DeviceRestoreReport::NotBack() const {
  std::vector<RegisterVerdict> list = Registers();
  std::erase_if(list, [](const RegisterVerdict& v) { return v.reg.restored(); });
  return list;
}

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
    auto compare = [&](std::string name, uint32_t offset, unsigned width) {
      return RegisterComparison{std::move(name), offset, width, SnapshotValue(snapshot, offset, width),
                                after.Read(at, offset, width)};
    };
    for (const PciRegisterSpec& reg : PciNamedRegisters(snapshot.kind)) {
      if (reg.offset + reg.width <= kPciConfigSize) device.named.push_back(compare(reg.name, reg.offset, reg.width));
    }
    for (const auto& [target_at, offset, width] : targets) {
      if (target_at == at) device.recorded.push_back(compare(NameOf(snapshot.kind, offset, width), offset, width));
    }
    // Bytes of the set ranges no named register holds: a register's range listed piece by piece; the bulk of a
    // configuration source, and every byte a plain function has left over, compared in the same pieces with
    // only those not back listed.
    std::vector<bool> named_byte(kPciConfigSize, false);
    for (const RegisterComparison& reg : device.named) {
      for (unsigned i = 0; i < reg.width; ++i) named_byte[reg.offset + i] = true;
    }
    std::vector<bool> set_byte(kPciConfigSize, false);
    std::vector<bool> rest(kPciConfigSize, snapshot.kind == PciDeviceKind::kPlain);
    for (const PciByteRange& range : snapshot.set) {
      std::vector<bool>& marks = range.length <= kMaxListedSetRange ? set_byte : rest;
      for (uint64_t i = range.offset; i < uint64_t{range.offset} + range.length && i < kPciConfigSize; ++i) marks[i] = true;
    }
    for (uint32_t i = 0; i < kPciConfigSize; ++i) {
      set_byte[i] = set_byte[i] && !named_byte[i];
      rest[i] = rest[i] && !named_byte[i] && !set_byte[i];
    }
    for (const RegisterComparison& reg : device.recorded) {
      for (unsigned i = 0; i < reg.width; ++i) rest[reg.offset + i] = false;
    }
    device.set_ranges = snapshot.set;
    for (const auto& [offset, width] : Pieces(set_byte)) {
      device.set.push_back(compare(NameOf(snapshot.kind, offset, width), offset, width));
    }
    for (const auto& [offset, width] : Pieces(rest)) {
      RegisterComparison reg = compare(NameOf(snapshot.kind, offset, width), offset, width);
      if (reg.restored()) {
        ++device.rest_back;
      } else {
        device.rest_not_back.push_back(std::move(reg));
      }
    }
    report.devices.push_back(std::move(device));
  }
  for (const auto& [target_at, offset, width] : targets) {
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

const char* RecordingName(Recording recording) {
  switch (recording) {
    case Recording::kWhole: return "whole";
    case Recording::kPart: return "part";
    case Recording::kNone: return "no";
  }
  return "no";
}

std::vector<ChangedBits> ChangedBitsOf(PciDeviceKind kind, const RegisterComparison& reg) {
  if (reg.restored()) return {};
  const auto specs = PciNamedRegisters(kind);
  const auto holder = std::find_if(specs.begin(), specs.end(), [&](const PciRegisterSpec& spec) {
    return spec.offset <= reg.offset && reg.offset + reg.width <= spec.offset + spec.width;
  });
  if (holder == specs.end()) return {};
  const auto fields = PciRegisterFields(kind, holder->offset);
  if (fields.empty()) return {};
  // In the numbering of the register that holds the comparison.
  const unsigned shift = 8 * (reg.offset - holder->offset);
  const uint64_t before = reg.before << shift;
  const uint64_t after = reg.after << shift;
  uint64_t left = before ^ after;
  auto bits = [](unsigned high, unsigned low) { return ((high >= 63 ? ~uint64_t{0} : (uint64_t{1} << (high + 1)) - 1) >> low) << low; };
  std::vector<ChangedBits> changed;
  for (const PciRegisterField& field : fields) {
    const uint64_t mask = bits(field.high, field.low);
    if ((left & mask) == 0) continue;
    changed.push_back({field.name, field.high, field.low, (before & mask) >> field.low, (after & mask) >> field.low});
    left &= ~mask;
  }
  // Changed bits no field covers, one entry per run.
  for (unsigned bit = 0; bit < 64;) {
    if ((left >> bit & 1) == 0) {
      ++bit;
      continue;
    }
    unsigned high = bit;
    while (high + 1 < 64 && (left >> (high + 1) & 1)) ++high;
    const uint64_t mask = bits(high, bit);
    changed.push_back({"", high, bit, (before & mask) >> bit, (after & mask) >> bit});
    bit = high + 1;
  }
  std::stable_sort(changed.begin(), changed.end(), [](const ChangedBits& a, const ChangedBits& b) { return a.high > b.high; });
  return changed;
}

std::string ChangedBitsText(const std::vector<ChangedBits>& changed) {
  std::string text;
  for (const ChangedBits& bits : changed) {
    if (!text.empty()) text += ", ";
    text += bits.high == bits.low ? "bit " + std::to_string(bits.low)
                                  : "bits " + std::to_string(bits.high) + "-" + std::to_string(bits.low);
    if (!bits.field.empty()) text += " " + bits.field;
    text += bits.high == bits.low ? " " + std::to_string(bits.before) + " -> " + std::to_string(bits.after)
                                  : " " + Hex(bits.before) + " -> " + Hex(bits.after);
  }
  return text;
}

std::string RegisterPlaceText(const RegisterComparison& reg) {
  // Registers a model names by offset alone carry it in the name already.
  const std::string bits = std::to_string(8 * reg.width) + "-bit";
  return reg.name.find("0x") != std::string::npos ? reg.name + " (" + bits + ")"
                                                   : reg.name + " (" + Hex(reg.offset, 2) + ", " + bits + ")";
}

std::string RegisterChangeText(const RegisterComparison& reg) {
  return RegisterPlaceText(reg) + " " + Hex(reg.before, 2 * reg.width) + " -> " + Hex(reg.after, 2 * reg.width);
}

std::string RecordingText(Recording recording) {
  switch (recording) {
    case Recording::kWhole: return "recorded";
    case Recording::kPart: return "part recorded";
    case Recording::kNone: return "not recorded";
  }
  return "not recorded";
}

std::string RegisterVerdictText(const RegisterVerdict& verdict) {
  std::string text = RegisterChangeText(verdict.reg) + " (";
  if (!verdict.changed.empty()) text += ChangedBitsText(verdict.changed) + ", ";
  return text + RecordingText(verdict.recorded) + ")";
}

std::string RegisterVerdictsText(const std::vector<RegisterVerdict>& verdicts) {
  std::string text;
  for (const RegisterVerdict& verdict : verdicts) text += (text.empty() ? "" : "; ") + RegisterVerdictText(verdict);
  return text;
}

std::string FormatRestoreReport(const RestoreReport& report, bool list_restored) {
  std::string out;
  for (const DeviceRestoreReport& device : report.devices) {
    out += device.location.ToString() + " " + PciDeviceKindName(device.kind) + ": " +
           (device.Back() ? "back" : "NOT BACK") + "; recorded " + std::to_string(device.RecordedRestored()) + "/" +
           std::to_string(device.recorded.size()) + " came back, named " + std::to_string(device.NamedRestored()) +
           "/" + std::to_string(device.named.size()) + " came back\n";
    for (const RegisterVerdict& verdict : device.Registers()) {
      if (verdict.reg.restored() && !list_restored) continue;
      out += std::string(verdict.reg.restored() ? "  back:     " : "  NOT BACK: ") + RegisterVerdictText(verdict) + "\n";
    }
  }
  for (const PciLocation& at : report.unknown_targets) {
    out += at.ToString() + ": written by the replay but not present before suspend\n";
  }
  return out;
}

}  // namespace s3sim
