// SPDX-License-Identifier: BSD-2-Clause
// A plain function: configuration space that reads back exactly what was written, every byte of the
// 4 KiB writable and no write-one-to-clear bit. It resets to zero except for its Vendor and Device IDs,
// so that it answers like a function that is present; software may overwrite those too.
#include "sim/pci/PciDeviceModels.h"

namespace s3sim::pci {
namespace {

constexpr PciRegisterSpec kRegisters[] = {
    {"Vendor ID", 0x00, 2, kSimVendorId, 0xFFFF, 0},
    {"Device ID", 0x02, 2, kPlainDeviceId, 0xFFFF, 0},
};

}  // namespace

std::span<const PciRegisterSpec> PlainRegisters() { return kRegisters; }

}  // namespace s3sim::pci
