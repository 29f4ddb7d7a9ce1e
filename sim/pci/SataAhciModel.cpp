// SPDX-License-Identifier: BSD-2-Clause
// A SATA host controller in AHCI mode: type 0 configuration header, class 01 06 01, its HBA registers
// behind the AHCI Base Address (BAR5, 8 KiB of 32-bit memory). Like most integrated controllers it keeps the
// legacy task-file and bus-master I/O BARs 0..4 of its IDE mode, and the IDE timing (0x40) and address map
// (0x90) registers beside its port control.
#include "sim/pci/PciDeviceModels.h"

namespace s3sim::pci {
namespace {

constexpr uint32_t kClassSataAhci = 0x010601;  // mass storage, SATA, AHCI 1.0 interface
constexpr uint32_t kHeaderTypeSingleFunction = 0x00;
constexpr uint32_t kAbarSize = 8 * 1024;  // bits 12..0 read 0: 32-bit, not prefetchable, 8 KiB
constexpr uint32_t kCommandBlockSize = 8;   // BAR0, BAR2: legacy task-file registers
constexpr uint32_t kControlBlockSize = 4;   // BAR1, BAR3: legacy alternate status / device control
constexpr uint32_t kBusMasterSize = 32;     // BAR4: legacy bus-master registers

// 0x92, device-specific port control: bits 15..0 as software sets them (port enables and their
// companions); nothing here is set by the device.
constexpr uint32_t kPortControlWritable = 0xFFFF;

// name, offset, width, reset, writable, write-one-to-clear
constexpr PciRegisterSpec kRegisters[] = {
    {"Vendor ID", 0x00, 2, kSimVendorId, 0, 0},
    {"Device ID", 0x02, 2, kAhciDeviceId, 0, 0},
    {"Command", 0x04, 2, 0, kCommandWritable, 0},
    {"Status", 0x06, 2, 0, 0, kStatusErrorBits},
    {"Revision ID", 0x08, 1, 0x01, 0, 0},
    {"Class Code", 0x09, 3, kClassSataAhci, 0, 0},
    {"Cache Line Size", 0x0C, 1, 0, 0xFF, 0},
    {"Latency Timer", 0x0D, 1, 0, 0, 0},
    {"Header Type", 0x0E, 1, kHeaderTypeSingleFunction, 0, 0},
    {"BIST", 0x0F, 1, 0, 0, 0},
    {"Primary Command Block BAR", 0x10, 4, kBarIoSpace, IoBarWritable(kCommandBlockSize), 0},
    {"Primary Control Block BAR", 0x14, 4, kBarIoSpace, IoBarWritable(kControlBlockSize), 0},
    {"Secondary Command Block BAR", 0x18, 4, kBarIoSpace, IoBarWritable(kCommandBlockSize), 0},
    {"Secondary Control Block BAR", 0x1C, 4, kBarIoSpace, IoBarWritable(kControlBlockSize), 0},
    {"Bus Master IDE BAR", 0x20, 4, kBarIoSpace, IoBarWritable(kBusMasterSize), 0},
    {"AHCI Base Address", 0x24, 4, 0, MemoryBarWritable(kAbarSize), 0},
    {"Subsystem Vendor ID", 0x2C, 2, kSimVendorId, 0, 0},
    {"Subsystem ID", 0x2E, 2, kAhciDeviceId, 0, 0},
    {"Capabilities Pointer", 0x34, 1, 0, 0, 0},
    {"Interrupt Line", 0x3C, 1, 0xFF, 0xFF, 0},
    {"Interrupt Pin", 0x3D, 1, 0x01, 0, 0},  // INTA#
    // Device-specific, owned by software: IDE timing, address map (the mode and port mapping), port control.
    {"IDE Timing (0x40)", 0x40, 4, 0, 0xFFFFFFFF, 0},
    {"Address Map (0x90)", 0x90, 1, 0, 0xFF, 0},
    {"Port Control (0x92)", 0x92, 2, 0, kPortControlWritable, 0},
};

}  // namespace

std::span<const PciRegisterSpec> AhciRegisters() { return kRegisters; }

}  // namespace s3sim::pci
