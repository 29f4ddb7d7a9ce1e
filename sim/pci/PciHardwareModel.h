// SPDX-License-Identifier: BSD-2-Clause
// Device models that hold a real function: a kind's register table (PciDeviceModels.h) fitted to the bytes a
// real function's configuration space holds (a configuration dump, a sysfs config file) and to settings
// per register, so that a platform built from a machine's dump reads as that machine before the steps and
// loses at power loss what the part would lose.
#ifndef SATA_S3_SIM_PCI_HARDWARE_MODEL_H_
#define SATA_S3_SIM_PCI_HARDWARE_MODEL_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sim/pci/PciConfigSpace.h"

namespace s3sim {

// Settings for one register of a model, each replacing what the kind's table and the source give.
struct PciRegisterTuning {
  uint32_t offset = 0;
  unsigned bytes = 4;                // 1, 2 or 4
  std::optional<uint32_t> reset;     // the value after reset and power loss
  std::optional<uint32_t> writable;  // the bits software may write (they are then not write-one-to-clear)
  std::optional<uint32_t> size;      // a base address register's size in bytes: a power of two
};

struct PciHardwareModel {
  PciFunctionModel model;
  // Each value of the source that the model cannot hold, naming the register and why.
  std::vector<std::string> notes;
};

// The model of `kind` fitted to `config`, the bytes from offset 0 of a real function (empty: none; at most
// 4 KiB), then to `tuning`:
// - identification (Vendor and Device ID, Revision, Class Code, Header Type, and in a type 0 header the
//   Subsystem Vendor and Subsystem ID) is read-only and resets to the source's values;
// - every other read-only bit the source covers resets to the source's value (the part's hardwired bits:
//   capability pointers and lists, status bits, bytes the kind's table does not name), while writable
//   and write-one-to-clear bits keep the kind's reset values;
// - each base address register the source gives takes its kind from the low bits (I/O, 32- or 64-bit
//   memory, prefetchable; a zero register is unimplemented and reads 0) and a size: the tuning's, else the
//   kind's own register's size of that space, else 16 bytes for I/O and 4 KiB for memory, never more than
//   the source's address allows; the upper half of a 64-bit one is writable;
// - a bridge decodes 16-bit I/O when the I/O Base low nibble is 0 (the upper 16 bits at 0x30-0x33 then
//   read 0 and ignore writes) and a 32-bit prefetchable window when the Prefetchable Base low nibble is 0
//   (0x28-0x2F likewise).
// A source byte the model then does not hold (PciHeldByte, as PciConfigSpace::Attach takes it) is a note.
// Throws std::invalid_argument for a config larger than 4 KiB or a tuning outside the function.
PciHardwareModel BuildPciFunctionModel(PciDeviceKind kind, std::span<const uint8_t> config,
                                       std::span<const PciRegisterTuning> tuning = {});

// The name of the register of `kind` that holds the byte at `offset` ("Command", "Port Control (0x92)"),
// or "register 0x4A" when the kind names none there.
std::string PciRegisterNameAt(PciDeviceKind kind, uint32_t offset);

// The offsets of the base address registers of a header type (0: 0x10-0x24, 1: 0x10 and 0x14, other: none).
std::span<const uint32_t> PciBarOffsets(uint8_t header_type);

}  // namespace s3sim

#endif  // SATA_S3_SIM_PCI_HARDWARE_MODEL_H_
