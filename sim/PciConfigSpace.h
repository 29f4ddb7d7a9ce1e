// PCI Express configuration space behind the memory-mapped window. Firmware reads the window directly;
// every write (by the platform's own firmware set-up, by the resume path, by the operating system) goes
// through Write, which applies the device model's read-only and write-one-to-clear bits and then updates
// the window. A function with no device reads all ones.
#ifndef SATA_S3_SIM_PCI_CONFIG_SPACE_H_
#define SATA_S3_SIM_PCI_CONFIG_SPACE_H_

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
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
const char* PciDeviceKindName(PciDeviceKind kind);

inline constexpr size_t kPciConfigSize = 4096;

// One function's configuration space as data: reset values and, per byte, the writable and
// write-one-to-clear bits. A plain function is writable everywhere and has no write-one-to-clear bits.
struct PciFunctionModel {
  PciDeviceKind kind = PciDeviceKind::kPlain;
  std::array<uint8_t, kPciConfigSize> reset{};
  std::array<uint8_t, kPciConfigSize> writable{};
  std::array<uint8_t, kPciConfigSize> write_one_to_clear{};
};
PciFunctionModel MakePciFunctionModel(PciDeviceKind kind);

class PciConfigSpace {
 public:
  // Maps the window at kPciExpressBase, every function reading all ones.
  PciConfigSpace();
  ~PciConfigSpace();
  PciConfigSpace(const PciConfigSpace&) = delete;
  PciConfigSpace& operator=(const PciConfigSpace&) = delete;

  // Places a function at a location (device < 32, function < 8) with its reset values.
  void Attach(PciLocation at, PciDeviceKind kind);
  bool Present(PciLocation at) const;
  std::optional<PciDeviceKind> KindAt(PciLocation at) const;
  std::vector<PciLocation> Locations() const;

  // Configuration access by location; offset + bytes must lie within the 4 KiB of the function.
  // Writes to an absent function are dropped, reads of one return all ones.
  void Write(PciLocation at, uint32_t offset, unsigned bytes, uint64_t value);
  uint64_t Read(PciLocation at, uint32_t offset, unsigned bytes) const;

  // Memory access inside the window (a memory-write record or an operating-system write that lands
  // there): decoded into location and offset and handled as Write. Returns false outside the window.
  bool WriteWindow(uint64_t address, unsigned bytes, uint64_t value);
  static bool InWindow(uint64_t address, uint64_t length);

  // Power loss: every function returns to its reset values.
  void PowerLoss();

  // Address in the window of a location's register (bus << 20 | device << 15 | function << 12 | offset).
  static uint64_t WindowAddress(PciLocation at, uint32_t offset);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace s3sim

#endif  // SATA_S3_SIM_PCI_CONFIG_SPACE_H_
