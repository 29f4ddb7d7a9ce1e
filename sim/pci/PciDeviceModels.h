// SPDX-License-Identifier: BSD-2-Clause
// The device models behind PciConfigSpace: one register table per kind (sim/pci/PciBridgeModel.cpp,
// sim/pci/SataAhciModel.cpp, sim/pci/SataIdeModel.cpp, sim/pci/PlainFunctionModel.cpp), and the bit fields the
// configuration headers of all of them share. Private to the host platform's PCI code.
#ifndef SATA_S3_SIM_PCI_DEVICE_MODELS_H_
#define SATA_S3_SIM_PCI_DEVICE_MODELS_H_

#include <cstdint>
#include <span>

#include "sim/pci/PciConfigSpace.h"

namespace s3sim::pci {

// Identification of the simulated parts: numbers of this platform's own choosing, one vendor for all.
inline constexpr uint16_t kSimVendorId = 0x5353;
inline constexpr uint16_t kBridgeDeviceId = 0x0B01;
inline constexpr uint16_t kAhciDeviceId = 0x5A01;
inline constexpr uint16_t kIdeDeviceId = 0x5A02;
inline constexpr uint16_t kPlainDeviceId = 0x0F01;

// Command register (0x04), bits 15..0.
inline constexpr uint32_t kCommandIoSpace = 1u << 0;            // IOSE: respond to I/O space
inline constexpr uint32_t kCommandMemorySpace = 1u << 1;        // MSE: respond to memory space
inline constexpr uint32_t kCommandBusMaster = 1u << 2;          // BME: may initiate transactions
inline constexpr uint32_t kCommandSpecialCycles = 1u << 3;      // SCE: hardwired 0 here
inline constexpr uint32_t kCommandMemWriteInvalidate = 1u << 4; // MWIE: hardwired 0 here
inline constexpr uint32_t kCommandVgaPaletteSnoop = 1u << 5;    // VGAPS: hardwired 0 here
inline constexpr uint32_t kCommandParityErrorResponse = 1u << 6;  // PER
// bit 7 reserved (was wait-cycle control), reads 0
inline constexpr uint32_t kCommandSerrEnable = 1u << 8;         // SERR# enable
inline constexpr uint32_t kCommandFastBackToBack = 1u << 9;     // FBE: hardwired 0 here
inline constexpr uint32_t kCommandInterruptDisable = 1u << 10;  // ID: INTx disable
// bits 15..11 reserved, read 0
inline constexpr uint32_t kCommandWritable = kCommandIoSpace | kCommandMemorySpace | kCommandBusMaster |
                                             kCommandParityErrorResponse | kCommandSerrEnable |
                                             kCommandInterruptDisable;

// Status register (0x06) and the bridge's Secondary Status (0x1E), bits 15..0.
inline constexpr uint32_t kStatusInterrupt = 1u << 3;              // IS: read-only
inline constexpr uint32_t kStatusCapabilitiesList = 1u << 4;       // CL: read-only
inline constexpr uint32_t kStatusMasterDataParityError = 1u << 8;  // DPD: write 1 to clear
inline constexpr uint32_t kStatusDevselTimingShift = 9;            // DEVT, bits 10..9: read-only
inline constexpr uint32_t kStatusDevselTimingMask = 0x3u << kStatusDevselTimingShift;
inline constexpr uint32_t kStatusSignaledTargetAbort = 1u << 11;   // STA: write 1 to clear
inline constexpr uint32_t kStatusReceivedTargetAbort = 1u << 12;   // RTA: write 1 to clear
inline constexpr uint32_t kStatusReceivedMasterAbort = 1u << 13;   // RMA: write 1 to clear
inline constexpr uint32_t kStatusSignaledSystemError = 1u << 14;   // SSE (secondary: received SERR#)
inline constexpr uint32_t kStatusDetectedParityError = 1u << 15;   // DPE: write 1 to clear
inline constexpr uint32_t kStatusErrorBits = kStatusMasterDataParityError | kStatusSignaledTargetAbort |
                                             kStatusReceivedTargetAbort | kStatusReceivedMasterAbort |
                                             kStatusSignaledSystemError | kStatusDetectedParityError;
static_assert(kStatusErrorBits == 0xF900, "the six error bits of a PCI status register");

// Base address registers, bits 31..0.
inline constexpr uint32_t kBarIoSpace = 1u << 0;                // 1: an I/O BAR (read-only)
inline constexpr uint32_t kBarMemoryTypeShift = 1;              // bits 2..1 of a memory BAR
inline constexpr uint32_t kBarMemoryType64 = 0x2u << kBarMemoryTypeShift;
inline constexpr uint32_t kBarPrefetchable = 1u << 3;
// An x86 I/O space is 64 KiB, so an I/O BAR here decodes bits 15..0 and reads bits 31..16 as zero.
inline constexpr uint32_t IoBarWritable(uint32_t size) { return 0xFFFFu & ~(size - 1u); }
inline constexpr uint32_t MemoryBarWritable(uint32_t size) { return ~(size - 1u); }

// An IDE controller's Programming Interface (0x09), bits 7..0.
inline constexpr uint32_t kProgIfPrimaryNative = 1u << 0;          // PNE: primary channel in native mode
inline constexpr uint32_t kProgIfPrimaryProgrammable = 1u << 1;    // read-only: PNE may be written
inline constexpr uint32_t kProgIfSecondaryNative = 1u << 2;        // SNE: secondary channel in native mode
inline constexpr uint32_t kProgIfSecondaryProgrammable = 1u << 3;  // read-only: SNE may be written
// bits 6..4 reserved
inline constexpr uint32_t kProgIfBusMasterCapable = 1u << 7;  // read-only: bus-master IDE behind BAR4
// A native-mode select is writable only where its programmable bit says so.
inline constexpr uint32_t ProgIfWritable(uint32_t prog_if) {
  return ((prog_if & kProgIfPrimaryProgrammable) ? kProgIfPrimaryNative : 0u) |
         ((prog_if & kProgIfSecondaryProgrammable) ? kProgIfSecondaryNative : 0u);
}

// The register table of each kind, in offset order; consulted by MakePciFunctionModel and
// PciNamedRegisters.
std::span<const PciRegisterSpec> BridgeRegisters();
std::span<const PciRegisterSpec> AhciRegisters();
std::span<const PciRegisterSpec> IdeRegisters();
std::span<const PciRegisterSpec> PlainRegisters();

}  // namespace s3sim::pci

#endif  // SATA_S3_SIM_PCI_DEVICE_MODELS_H_
