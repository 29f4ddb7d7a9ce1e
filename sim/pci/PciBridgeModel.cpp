// SPDX-License-Identifier: BSD-2-Clause
// A PCI-to-PCI bridge: type 1 configuration header, class 06 04 00, forwarding a 32-bit I/O window, a
// 32-bit memory window and a 64-bit prefetchable window to its secondary bus.
#include "sim/pci/PciDeviceModels.h"

namespace s3sim::pci {
namespace {

// I/O Base and Limit (0x1C, 0x1D), bits 7..0: address bits 15..12 in the upper nibble; the lower nibble
// says how wide the window decodes and is read-only.
constexpr uint32_t kIoWindowAddressMask = 0xF0;
constexpr uint32_t kIoWindowDecode32 = 0x01;
// Memory Base and Limit (0x20, 0x22), bits 15..0: address bits 31..20 in bits 15..4; bits 3..0 read 0.
constexpr uint32_t kMemoryWindowAddressMask = 0xFFF0;
// Prefetchable Memory Base and Limit (0x24, 0x26): as the memory window, with bits 3..0 = 1 (64-bit).
constexpr uint32_t kPrefetchWindowDecode64 = 0x0001;

// Bridge Control (0x3E), bits 15..0.
constexpr uint32_t kBridgeControlParityErrorResponse = 1u << 0;
constexpr uint32_t kBridgeControlSerrEnable = 1u << 1;
constexpr uint32_t kBridgeControlIsaEnable = 1u << 2;
constexpr uint32_t kBridgeControlVgaEnable = 1u << 3;
constexpr uint32_t kBridgeControlVga16BitDecode = 1u << 4;
constexpr uint32_t kBridgeControlMasterAbortMode = 1u << 5;
constexpr uint32_t kBridgeControlSecondaryBusReset = 1u << 6;
// bit 7: fast back-to-back enable, hardwired 0
constexpr uint32_t kBridgeControlPrimaryDiscardTimeout = 1u << 8;
constexpr uint32_t kBridgeControlSecondaryDiscardTimeout = 1u << 9;
constexpr uint32_t kBridgeControlDiscardTimerStatus = 1u << 10;  // write 1 to clear
constexpr uint32_t kBridgeControlDiscardTimerSerrEnable = 1u << 11;
// bits 15..12 reserved
constexpr uint32_t kBridgeControlWritable =
    kBridgeControlParityErrorResponse | kBridgeControlSerrEnable | kBridgeControlIsaEnable |
    kBridgeControlVgaEnable | kBridgeControlVga16BitDecode | kBridgeControlMasterAbortMode |
    kBridgeControlSecondaryBusReset | kBridgeControlPrimaryDiscardTimeout |
    kBridgeControlSecondaryDiscardTimeout | kBridgeControlDiscardTimerSerrEnable;

constexpr uint32_t kHeaderTypeBridge = 0x01;  // type 1, single function
constexpr uint32_t kClassBridgePciToPci = 0x060400;

// name, offset, width, reset, writable, write-one-to-clear
constexpr PciRegisterSpec kRegisters[] = {
    {"Vendor ID", 0x00, 2, kSimVendorId, 0, 0},
    {"Device ID", 0x02, 2, kBridgeDeviceId, 0, 0},
    {"Command", 0x04, 2, 0, kCommandWritable, 0},
    {"Status", 0x06, 2, 0, 0, kStatusErrorBits},
    {"Revision ID", 0x08, 1, 0x01, 0, 0},
    {"Class Code", 0x09, 3, kClassBridgePciToPci, 0, 0},
    {"Cache Line Size", 0x0C, 1, 0, 0xFF, 0},
    {"Primary Latency Timer", 0x0D, 1, 0, 0xFF, 0},
    {"Header Type", 0x0E, 1, kHeaderTypeBridge, 0, 0},
    {"BIST", 0x0F, 1, 0, 0, 0},
    {"Primary Bus Number", 0x18, 1, 0, 0xFF, 0},
    {"Secondary Bus Number", 0x19, 1, 0, 0xFF, 0},
    {"Subordinate Bus Number", 0x1A, 1, 0, 0xFF, 0},
    {"Secondary Latency Timer", 0x1B, 1, 0, 0xFF, 0},
    {"I/O Base", 0x1C, 1, kIoWindowDecode32, kIoWindowAddressMask, 0},
    {"I/O Limit", 0x1D, 1, kIoWindowDecode32, kIoWindowAddressMask, 0},
    {"Secondary Status", 0x1E, 2, 0, 0, kStatusErrorBits},
    {"Memory Base", 0x20, 2, 0, kMemoryWindowAddressMask, 0},
    {"Memory Limit", 0x22, 2, 0, kMemoryWindowAddressMask, 0},
    {"Prefetchable Memory Base", 0x24, 2, kPrefetchWindowDecode64, kMemoryWindowAddressMask, 0},
    {"Prefetchable Memory Limit", 0x26, 2, kPrefetchWindowDecode64, kMemoryWindowAddressMask, 0},
    {"Prefetchable Base Upper 32 Bits", 0x28, 4, 0, 0xFFFFFFFF, 0},
    {"Prefetchable Limit Upper 32 Bits", 0x2C, 4, 0, 0xFFFFFFFF, 0},
    {"I/O Base Upper 16 Bits", 0x30, 2, 0, 0xFFFF, 0},
    {"I/O Limit Upper 16 Bits", 0x32, 2, 0, 0xFFFF, 0},
    {"Capabilities Pointer", 0x34, 1, 0, 0, 0},
    {"Expansion ROM Base Address", 0x38, 4, 0, 0, 0},  // no ROM: reads 0
    {"Interrupt Line", 0x3C, 1, 0xFF, 0xFF, 0},
    {"Interrupt Pin", 0x3D, 1, 0, 0, 0},
    {"Bridge Control", 0x3E, 2, 0, kBridgeControlWritable, kBridgeControlDiscardTimerStatus},
};

}  // namespace

std::span<const PciRegisterSpec> BridgeRegisters() { return kRegisters; }

}  // namespace s3sim::pci
