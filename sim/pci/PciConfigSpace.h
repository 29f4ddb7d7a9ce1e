// SPDX-License-Identifier: BSD-2-Clause
// sim/pci/: PCI Express configuration space. The memory-mapped window and the functions behind it, each a
// device model (a PCI-to-PCI bridge, a SATA controller in AHCI or in IDE mode, a plain function) with its
// reset values, read-only and write-one-to-clear bits. Built on sim/memory/.
//
// PCI Express configuration space behind the memory-mapped window. Firmware reads the window directly
// (plain loads at kPciExpressBase + offset); the window is mapped read-only, so every write (by the
// platform's own firmware set-up, by the resume path, by the operating system) goes through Write, which
// applies the device model's read-only and write-one-to-clear bits and then updates the window. A function
// with no device reads all ones and drops writes.
#ifndef SATA_S3_SIM_PCI_CONFIG_SPACE_H_
#define SATA_S3_SIM_PCI_CONFIG_SPACE_H_

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace s3sim {

struct PciLocation {
  uint8_t bus = 0;
  uint8_t device = 0;    // 0..31
  uint8_t function = 0;  // 0..7
  auto operator<=>(const PciLocation&) const = default;
  std::string ToString() const;  // "bb:dd.f", hexadecimal
};

enum class PciDeviceKind { kBridge, kAhci, kIde, kPlain };
const char* PciDeviceKindName(PciDeviceKind kind);  // "bridge", "ahci", "ide", "plain"
std::optional<PciDeviceKind> PciDeviceKindFromName(std::string_view name);

inline constexpr size_t kPciConfigSize = 4096;
inline constexpr size_t kPciHeaderAndDeviceSpecificSize = 256;  // the part a conventional PCI function has
inline constexpr unsigned kPciMaxDevice = 31;
inline constexpr unsigned kPciMaxFunction = 7;

// One named register of a device model, as its datasheet lists it. The model tables (one per device kind)
// give every register a reset value, the bits software may write and the bits a write of one clears; the
// same tables name the registers in restore reports.
struct PciRegisterSpec {
  const char* name;
  uint32_t offset;
  unsigned width;               // bytes: 1, 2 or 4
  uint32_t reset;               // value after reset and after power loss
  uint32_t writable;            // bits that take the written value
  uint32_t write_one_to_clear;  // bits that a written one clears (disjoint from writable)
};

// One function's configuration space as data: reset values and, per byte, the writable and
// write-one-to-clear bits. Bytes no register covers read zero and ignore writes (reserved). A plain
// function is writable everywhere and has no write-one-to-clear bits.
struct PciFunctionModel {
  PciDeviceKind kind = PciDeviceKind::kPlain;
  std::array<uint8_t, kPciConfigSize> reset{};
  std::array<uint8_t, kPciConfigSize> writable{};
  std::array<uint8_t, kPciConfigSize> write_one_to_clear{};
};
PciFunctionModel MakePciFunctionModel(PciDeviceKind kind);

// The byte a function of this model holds when something sets it to `value` as the function stands before
// the steps (a real function's configuration, say): writable bits take the value, write-one-to-clear bits
// are set where the value has them (the device set them), and read-only bits keep the reset value.
inline uint8_t PciHeldByte(const PciFunctionModel& model, size_t index, uint8_t value) {
  const uint8_t takes = static_cast<uint8_t>(model.writable[index] | model.write_one_to_clear[index]);
  return static_cast<uint8_t>((model.reset[index] & ~takes) | (value & takes));
}

// The named registers of a kind, in offset order (the plain function names only its identification).
std::span<const PciRegisterSpec> PciNamedRegisters(PciDeviceKind kind);

// One access to configuration space through the window, as the processor made it: the window address of
// its first byte, how many bytes, read or write.
struct ConfigAccess {
  uint64_t address = 0;  // physical, inside the window
  unsigned bytes = 0;
  bool write = false;
};

// What memory-mapped configuration takes from a processor: one access of 1, 2 or 4 bytes at an address
// that is a multiple of its width, so that it stays within one dword and the function sees exactly one
// configuration cycle of that width. Anything else (an unaligned word or dword, a word across a dword,
// an 8- or 16-byte load) is no configuration cycle a machine makes: nullopt when the access is one,
// otherwise the violation, naming the access (`by` says what made it, an instruction or a record).
std::optional<std::string> CheckConfigAccess(const ConfigAccess& access, std::string_view by = {});

class PciConfigSpace {
 public:
  // Maps the window at kPciExpressBase, every function reading all ones. Throws std::runtime_error when
  // the window's addresses are taken.
  PciConfigSpace();
  ~PciConfigSpace();
  PciConfigSpace(const PciConfigSpace&) = delete;
  PciConfigSpace& operator=(const PciConfigSpace&) = delete;

  // Places a function at a location (device <= 31, function <= 7) with its reset values. Throws
  // std::out_of_range for a location that cannot exist and std::invalid_argument for one already taken.
  void Attach(PciLocation at, PciDeviceKind kind);
  // The same with a model of the caller's (PciHardwareModel.h builds one holding a real function) and the
  // bytes, from offset 0, the function holds when it is attached: each as PciHeldByte takes it; the bytes
  // past `state` hold their reset values. Power loss returns the function to the model's reset values.
  void Attach(PciLocation at, PciFunctionModel model, std::span<const uint8_t> state = {});
  bool Present(PciLocation at) const;
  std::optional<PciDeviceKind> KindAt(PciLocation at) const;
  std::vector<PciLocation> Locations() const;  // in location order

  // Configuration access by location, 1 to 8 bytes little-endian; offset + bytes must lie within the
  // 4 KiB of the function and the location must exist (std::out_of_range otherwise). Writes to an absent
  // function are dropped, reads of one return all ones.
  void Write(PciLocation at, uint32_t offset, unsigned bytes, uint64_t value);
  uint64_t Read(PciLocation at, uint32_t offset, unsigned bytes) const;

  // The device itself sets bits (an error it saw, a status it reports), whatever software may write:
  // what a write-one-to-clear bit later clears. Dropped for an absent function.
  void SetByDevice(PciLocation at, uint32_t offset, unsigned bytes, uint64_t bits);

  // Memory access inside the window (a memory-write record or an operating-system write that lands
  // there): decoded into location and offset and handled as Write, split where it crosses from one
  // function into the next. Returns false, writing nothing, unless the whole access lies in the window.
  bool WriteWindow(uint64_t address, unsigned bytes, uint64_t value);
  static bool InWindow(uint64_t address, uint64_t length);

  // Power loss: every function returns to its reset values.
  void PowerLoss();

  // Offset from kPciExpressBase of a location's register: bus << 20 | device << 15 | function << 12 |
  // offset (device, function and offset masked to 5, 3 and 12 bits, as the window decodes them).
  static uint64_t WindowAddress(PciLocation at, uint32_t offset);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace s3sim

#endif  // SATA_S3_SIM_PCI_CONFIG_SPACE_H_
