// SPDX-License-Identifier: BSD-2-Clause
// A SATA host controller in IDE mode: type 0 configuration header, class 01 01 8A, the two channels'
// command and control blocks behind BAR0..BAR3, the bus-master IDE registers behind BAR4 and an
// index/data pair behind BAR5, all in I/O space; timing and port control in the device-specific range.
#include "sim/pci/PciDeviceModels.h"

namespace s3sim::pci {
namespace {

// Both channels start in compatibility mode and may be switched to native mode.
constexpr uint32_t kProgIfReset = kProgIfBusMasterCapable | kProgIfSecondaryProgrammable | kProgIfPrimaryProgrammable;
static_assert(ProgIfWritable(kProgIfReset) == 0x05, "both channels programmable: bits 0 and 2 writable");

constexpr uint32_t kSubClassIde = 0x01;
constexpr uint32_t kBaseClassMassStorage = 0x01;
constexpr uint32_t kHeaderTypeSingleFunction = 0x00;

constexpr uint32_t kCommandBlockSize = 8;   // BAR0, BAR2: task-file registers
constexpr uint32_t kControlBlockSize = 4;   // BAR1, BAR3: alternate status / device control
constexpr uint32_t kBusMasterSize = 16;     // BAR4: bus-master IDE registers of both channels
constexpr uint32_t kIndexDataSize = 16;     // BAR5: index/data pair

// name, offset, width, reset, writable, write-one-to-clear
constexpr PciRegisterSpec kRegisters[] = {
    {"Vendor ID", 0x00, 2, kSimVendorId, 0, 0},
    {"Device ID", 0x02, 2, kIdeDeviceId, 0, 0},
    {"Command", 0x04, 2, 0, kCommandWritable, 0},
    {"Status", 0x06, 2, 0, 0, kStatusErrorBits},
    {"Revision ID", 0x08, 1, 0x01, 0, 0},
    {"Programming Interface", 0x09, 1, kProgIfReset, ProgIfWritable(kProgIfReset), 0},
    {"Sub Class Code", 0x0A, 1, kSubClassIde, 0, 0},
    {"Base Class Code", 0x0B, 1, kBaseClassMassStorage, 0, 0},
    {"Cache Line Size", 0x0C, 1, 0, 0xFF, 0},
    {"Latency Timer", 0x0D, 1, 0, 0, 0},
    {"Header Type", 0x0E, 1, kHeaderTypeSingleFunction, 0, 0},
    {"BIST", 0x0F, 1, 0, 0, 0},
    {"Primary Command Block BAR", 0x10, 4, kBarIoSpace, IoBarWritable(kCommandBlockSize), 0},
    {"Primary Control Block BAR", 0x14, 4, kBarIoSpace, IoBarWritable(kControlBlockSize), 0},
    {"Secondary Command Block BAR", 0x18, 4, kBarIoSpace, IoBarWritable(kCommandBlockSize), 0},
    {"Secondary Control Block BAR", 0x1C, 4, kBarIoSpace, IoBarWritable(kControlBlockSize), 0},
    {"Bus Master IDE BAR", 0x20, 4, kBarIoSpace, IoBarWritable(kBusMasterSize), 0},
    {"Index/Data Pair BAR", 0x24, 4, kBarIoSpace, IoBarWritable(kIndexDataSize), 0},
    {"Subsystem Vendor ID", 0x2C, 2, kSimVendorId, 0, 0},
    {"Subsystem ID", 0x2E, 2, kIdeDeviceId, 0, 0},
    {"Capabilities Pointer", 0x34, 1, 0, 0, 0},
    {"Interrupt Line", 0x3C, 1, 0xFF, 0xFF, 0},
    {"Interrupt Pin", 0x3D, 1, 0x01, 0, 0},  // INTA#
    // Device-specific: channel timing, DMA control and timing, I/O configuration, port control. Software
    // owns every bit of them; the device sets none.
    {"IDE Timing (0x40)", 0x40, 4, 0, 0xFFFFFFFF, 0},
    {"Device Timing (0x44)", 0x44, 1, 0, 0xFF, 0},
    {"DMA Control (0x48)", 0x48, 1, 0, 0xFF, 0},
    {"DMA Timing (0x4A)", 0x4A, 2, 0, 0xFFFF, 0},
    {"I/O Configuration (0x54)", 0x54, 4, 0, 0xFFFFFFFF, 0},
    {"Device-specific (0x74)", 0x74, 2, 0, 0xFFFF, 0},
    {"Address Map (0x90)", 0x90, 1, 0, 0xFF, 0},
    {"Port Control (0x92)", 0x92, 2, 0, 0xFFFF, 0},
};

}  // namespace

std::span<const PciRegisterSpec> IdeRegisters() { return kRegisters; }

}  // namespace s3sim::pci
