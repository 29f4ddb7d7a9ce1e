// SPDX-License-Identifier: BSD-2-Clause
// The bit fields of the registers the device models name, as the PCI and PCI-to-PCI bridge specifications
// print them, so that a report can say which bits of a register changed ("Command bit 10 Interrupt
// Disable") rather than only the two values.
#ifndef SATA_S3_SIM_PCI_REGISTER_FIELDS_H_
#define SATA_S3_SIM_PCI_REGISTER_FIELDS_H_

#include <cstdint>
#include <span>

#include "sim/pci/PciConfigSpace.h"

namespace s3sim {

// Bits high..low (inclusive) of a register, numbered within the register.
struct PciRegisterField {
  const char* name;
  unsigned high;
  unsigned low;
};

// The fields of the register a kind's model names at `offset` (see PciNamedRegisters), high bits first;
// empty for a register the model gives no fields (an ID, Interrupt Line) and for a plain function.
std::span<const PciRegisterField> PciRegisterFields(PciDeviceKind kind, uint32_t offset);

}  // namespace s3sim

#endif  // SATA_S3_SIM_PCI_REGISTER_FIELDS_H_
