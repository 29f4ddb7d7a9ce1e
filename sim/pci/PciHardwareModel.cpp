// SPDX-License-Identifier: BSD-2-Clause
// Fitting a kind's model to a real function's bytes: which bits are the part's own (read-only, kept over
// power loss), which base address registers it implements and how large they are, how wide its bridge
// windows decode, and the settings a scenario gives per register on top.
#include "sim/pci/PciHardwareModel.h"

#include <algorithm>
#include <map>
#include <stdexcept>

#include <fmt/format.h>

#include "sim/pci/PciDeviceModels.h"

namespace s3sim {
namespace {

constexpr uint32_t kType0Bars[] = {0x10, 0x14, 0x18, 0x1C, 0x20, 0x24};
constexpr uint32_t kType1Bars[] = {0x10, 0x14};

// Identification bytes of every header, and the subsystem IDs a type 0 header adds.
constexpr uint32_t kIdentification[] = {0x00, 0x01, 0x02, 0x03, 0x08, 0x09, 0x0A, 0x0B, 0x0E};
constexpr uint32_t kSubsystemIds = 0x2C;  // 0x2C-0x2F in a type 0 header

constexpr uint32_t kHeaderTypeOffset = 0x0E;
constexpr uint32_t kHeaderLayoutMask = 0x7F;  // bit 7 says multi-function
constexpr uint32_t kProgIfOffset = 0x09;

// A bridge's window decode, in the low nibble of I/O Base (0x1C) and Prefetchable Memory Base (0x24):
// 0 for 16-bit I/O and 32-bit prefetchable memory, 1 for 32 and 64 bits, whose upper halves follow.
constexpr uint32_t kIoBase = 0x1C;
constexpr uint32_t kIoUpper = 0x30;  // I/O Base and Limit Upper 16 Bits, 0x30-0x33
constexpr uint32_t kPrefetchBase = 0x24;
constexpr uint32_t kPrefetchUpper = 0x28;  // Prefetchable Base and Limit Upper 32 Bits, 0x28-0x2F
constexpr uint8_t kDecodeMask = 0x0F;

constexpr uint32_t kDefaultIoBarSize = 16;
constexpr uint32_t kDefaultMemoryBarSize = 4096;
constexpr uint32_t kIoBarFlagBits = 0x3;       // bit 0: I/O space, bit 1 reserved
constexpr uint32_t kMemoryBarFlagBits = 0xF;   // bit 0: memory, bits 2..1 type, bit 3 prefetchable
constexpr uint32_t kMemoryTypeMask = 0x3u << pci::kBarMemoryTypeShift;

using Bytes = std::array<uint8_t, kPciConfigSize>;

// A register of at most 4 bytes, little-endian.
uint32_t Get(const Bytes& bytes, uint32_t offset, unsigned width) {
  uint32_t value = 0;
  for (unsigned i = 0; i < width; ++i) value |= uint32_t{bytes[offset + i]} << (8 * i);
  return value;
}

void Put(Bytes& bytes, uint32_t offset, unsigned width, uint32_t value) {
  for (unsigned i = 0; i < width; ++i) bytes[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

uint32_t LowestSetBit(uint32_t value) { return value == 0 ? 0 : value & ~(value - 1u); }

const PciRegisterSpec* RegisterAt(PciDeviceKind kind, uint32_t offset) {
  for (const PciRegisterSpec& reg : PciNamedRegisters(kind)) {
    if (reg.offset <= offset && offset < reg.offset + reg.width) return &reg;
  }
  return nullptr;
}

uint8_t HeaderLayout(PciDeviceKind kind, std::span<const uint8_t> config) {
  if (config.size() > kHeaderTypeOffset) return config[kHeaderTypeOffset] & kHeaderLayoutMask;
  return kind == PciDeviceKind::kBridge ? 1 : 0;
}

const PciRegisterTuning* TuningAt(std::span<const PciRegisterTuning> tuning, uint32_t offset) {
  const PciRegisterTuning* found = nullptr;
  for (const PciRegisterTuning& t : tuning) {
    if (t.offset == offset) found = &t;  // the last setting of a register holds
  }
  return found;
}

// The size the kind's own base address register at `offset` decodes, when it is one of `io` space.
std::optional<uint32_t> KindBarSize(PciDeviceKind kind, uint32_t offset, bool io) {
  const PciRegisterSpec* reg = RegisterAt(kind, offset);
  if (reg == nullptr || reg->offset != offset || reg->width != 4 || reg->writable == 0) return std::nullopt;
  if (((reg->reset & pci::kBarIoSpace) != 0) != io) return std::nullopt;
  return LowestSetBit(reg->writable);
}

void SetMasks(PciFunctionModel& model, uint32_t offset, unsigned width, uint32_t writable) {
  Put(model.writable, offset, width, writable);
  Put(model.write_one_to_clear, offset, width, 0);
}

struct Fitting {
  PciDeviceKind kind;
  std::span<const uint8_t> config;
  std::span<const PciRegisterTuning> tuning;
  PciFunctionModel& model;
  std::map<uint32_t, uint32_t> bar_sizes;  // offset -> size, of the base address registers fitted
  std::map<uint32_t, uint32_t> bar_flags;  // offset -> the low bits that say its kind (read-only)
  std::vector<std::string>& notes;

  bool Covers(uint32_t offset, unsigned width) const { return offset + width <= config.size(); }

  uint32_t Source(uint32_t offset, unsigned width) const {
    uint32_t value = 0;
    for (unsigned i = 0; i < width; ++i) value |= uint32_t{config[offset + i]} << (8 * i);
    return value;
  }

  void Identification() {
    for (uint32_t offset : kIdentification) {
      if (offset < config.size()) SetMasks(model, offset, 1, 0);
    }
    if (HeaderLayout(kind, config) == 0 && Covers(kSubsystemIds, 4)) SetMasks(model, kSubsystemIds, 4, 0);
    // An IDE controller's native-mode selects are writable where the part says they are programmable.
    if (kind == PciDeviceKind::kIde && kProgIfOffset < config.size()) {
      SetMasks(model, kProgIfOffset, 1, pci::ProgIfWritable(config[kProgIfOffset]));
    }
  }

  void BaseAddressRegisters() {
    const std::span<const uint32_t> slots = PciBarOffsets(HeaderLayout(kind, config));
    for (size_t slot = 0; slot < slots.size(); ++slot) {
      const uint32_t offset = slots[slot];
      const PciRegisterTuning* setting = TuningAt(tuning, offset);
      const std::optional<uint32_t> given_size = setting ? setting->size : std::nullopt;
      if (!Covers(offset, 4)) {
        if (given_size) SizeKindBar(offset, *given_size);
        continue;
      }
      const uint32_t value = Source(offset, 4);
      if (value == 0) {  // an unimplemented register reads 0 and ignores writes
        SetMasks(model, offset, 4, 0);
        Put(model.reset, offset, 4, 0);
        if (given_size) {
          notes.push_back(fmt::format("{} (0x{:02X}): a size is given, but the source's register reads 0 "
                                      "(unimplemented); the size is not used",
                                      PciRegisterNameAt(kind, offset), offset));
        }
        continue;
      }
      const bool io = (value & pci::kBarIoSpace) != 0;
      const uint32_t flags = io ? kIoBarFlagBits : kMemoryBarFlagBits;
      uint32_t size = given_size.value_or(KindBarSize(kind, offset, io).value_or(io ? kDefaultIoBarSize
                                                                                    : kDefaultMemoryBarSize));
      const uint32_t address = value & ~flags & (io ? 0xFFFFu : 0xFFFFFFFFu);
      if (!given_size && address != 0) size = std::min(size, LowestSetBit(address));
      size = std::max(size, flags + 1);
      bar_sizes[offset] = size;
      bar_flags[offset] = flags;
      SetMasks(model, offset, 4, io ? pci::IoBarWritable(size) : pci::MemoryBarWritable(size));
      Put(model.reset, offset, 4, 0);
      const bool wide = !io && (value & kMemoryTypeMask) == pci::kBarMemoryType64;
      if (wide && slot + 1 < slots.size()) {
        SetMasks(model, slots[slot + 1], 4, 0xFFFFFFFF);
        Put(model.reset, slots[slot + 1], 4, 0);
        ++slot;
      } else if (wide) {
        notes.push_back(fmt::format("{} (0x{:02X}): a 64-bit memory register in the last slot has no upper "
                                    "half; it is taken as 32-bit",
                                    PciRegisterNameAt(kind, offset), offset));
      }
    }
  }

  // A size given for a base address register the source does not cover: the kind's own register's space.
  void SizeKindBar(uint32_t offset, uint32_t size) {
    const PciRegisterSpec* reg = RegisterAt(kind, offset);
    if (reg == nullptr || reg->offset != offset || reg->width != 4 || reg->writable == 0) {
      notes.push_back(fmt::format("register 0x{:02X}: a size is given, but the {} model implements no base "
                                  "address register there; it reads 0",
                                  offset, PciDeviceKindName(kind)));
      return;
    }
    const bool io = (reg->reset & pci::kBarIoSpace) != 0;
    size = std::max(size, (io ? kIoBarFlagBits : kMemoryBarFlagBits) + 1);
    bar_sizes[offset] = size;
    bar_flags[offset] = io ? kIoBarFlagBits : kMemoryBarFlagBits;
    SetMasks(model, offset, 4, io ? pci::IoBarWritable(size) : pci::MemoryBarWritable(size));
  }

  void TunedMasks() {
    for (const PciRegisterTuning& t : tuning) {
      if (t.writable) SetMasks(model, t.offset, t.bytes, *t.writable);
    }
  }

  // The read-only value of a byte as it will reset: the tuning's, else the source's, else the kind's.
  uint8_t ResetByte(uint32_t offset) const {
    uint8_t byte = offset < config.size() ? config[offset] : model.reset[offset];
    for (const PciRegisterTuning& t : tuning) {
      if (t.reset && t.offset <= offset && offset < t.offset + t.bytes) {
        byte = static_cast<uint8_t>(*t.reset >> (8 * (offset - t.offset)));
      }
    }
    return byte;
  }

  void BridgeWindows() {
    if (kind != PciDeviceKind::kBridge) return;
    if ((ResetByte(kIoBase) & kDecodeMask) == 0) SetMasks(model, kIoUpper, 4, 0);
    if ((ResetByte(kPrefetchBase) & kDecodeMask) == 0) {
      SetMasks(model, kPrefetchUpper, 4, 0);
      SetMasks(model, kPrefetchUpper + 4, 4, 0);
    }
  }

  void ResetValues() {
    for (size_t i = 0; i < config.size(); ++i) {
      const uint8_t takes = static_cast<uint8_t>(model.writable[i] | model.write_one_to_clear[i]);
      model.reset[i] = static_cast<uint8_t>((config[i] & ~takes) | (model.reset[i] & takes));
    }
    // The address bits below a base address register's size read 0, whatever the source holds there.
    for (const auto& [offset, size] : bar_sizes) {
      Put(model.reset, offset, 4, Get(model.reset, offset, 4) & ~((size - 1) & ~bar_flags.at(offset)));
    }
    for (const PciRegisterTuning& t : tuning) {
      if (t.reset) Put(model.reset, t.offset, t.bytes, *t.reset);
    }
  }

  // One note per register whose source value the model does not hold.
  void NoteWhatIsNotHeld() {
    uint32_t offset = 0;
    while (offset < config.size()) {
      const PciRegisterSpec* reg = RegisterAt(kind, offset);
      uint32_t first = offset;
      unsigned width = 1;
      if (reg != nullptr) {
        first = reg->offset;
        width = static_cast<unsigned>(std::min<size_t>(reg->width, config.size() - reg->offset));
      } else if (bar_sizes.contains(offset & ~3u) && (offset & 3u) == 0 && Covers(offset, 4)) {
        width = 4;
      }
      uint32_t source = 0;
      uint32_t held = 0;
      for (unsigned i = 0; i < width; ++i) {
        source |= uint32_t{config[first + i]} << (8 * i);
        held |= uint32_t{PciHeldByte(model, first + i, config[first + i])} << (8 * i);
      }
      if (source != held) {
        const uint32_t lost = source ^ held;
        std::string reason;
        if (auto bar = bar_sizes.find(first); bar != bar_sizes.end() && (lost & (bar->second - 1)) == lost) {
          reason = fmt::format("bits 0x{:X} lie below the register's size of {} bytes and read 0", lost,
                               bar->second);
        } else {
          reason = fmt::format("bits 0x{:X} are read-only in the model, with reset value 0x{:0{}X} (a \"reset\" "
                               "or \"writable\" for the register changes that)",
                               lost, Get(model.reset, first, width), width * 2);
        }
        notes.push_back(fmt::format("{} (0x{:02X}): the source's 0x{:0{}X} reads 0x{:0{}X}: {}",
                                    PciRegisterNameAt(kind, first), first, source, width * 2, held, width * 2,
                                    reason));
      }
      offset = first + width;
    }
  }
};

}  // namespace

std::span<const uint32_t> PciBarOffsets(uint8_t header_type) {
  switch (header_type & kHeaderLayoutMask) {
    case 0: return kType0Bars;
    case 1: return kType1Bars;
  }
  return {};
}

std::string PciRegisterNameAt(PciDeviceKind kind, uint32_t offset) {
  if (const PciRegisterSpec* reg = RegisterAt(kind, offset)) return reg->name;
  return fmt::format("register 0x{:02X}", offset);
}

PciHardwareModel BuildPciFunctionModel(PciDeviceKind kind, std::span<const uint8_t> config,
                                       std::span<const PciRegisterTuning> tuning) {
  if (config.size() > kPciConfigSize) {
    throw std::invalid_argument(fmt::format("{} bytes of configuration: a function holds at most {}",
                                            config.size(), kPciConfigSize));
  }
  for (const PciRegisterTuning& t : tuning) {
    if ((t.bytes != 1 && t.bytes != 2 && t.bytes != 4) || t.offset > kPciConfigSize - t.bytes) {
      throw std::invalid_argument(fmt::format("register 0x{:X} ({} bytes) lies outside the configuration space",
                                              t.offset, t.bytes));
    }
  }
  PciHardwareModel out{MakePciFunctionModel(kind), {}};
  Fitting fit{kind, config, tuning, out.model, {}, {}, out.notes};
  if (!config.empty()) fit.Identification();
  if (kind != PciDeviceKind::kPlain) fit.BaseAddressRegisters();
  fit.TunedMasks();
  fit.BridgeWindows();
  fit.ResetValues();
  fit.NoteWhatIsNotHeld();
  return out;
}

}  // namespace s3sim
