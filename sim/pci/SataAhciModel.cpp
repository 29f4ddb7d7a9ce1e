// A SATA host controller in AHCI mode: type 0 configuration header, class 01 06 01, its HBA registers
// behind the AHCI Base Address (BAR5, 8 KiB of 32-bit memory). The legacy task-file BARs 0..4 are not
// implemented in this mode and read zero.
#include "sim/pci/PciDeviceModels.h"

namespace s3sim::pci {
namespace {

constexpr uint32_t kClassSataAhci = 0x010601;  // mass storage, SATA, AHCI 1.0 interface
constexpr uint32_t kHeaderTypeSingleFunction = 0x00;
constexpr uint32_t kAbarSize = 8 * 1024;  // bits 12..0 read 0: 32-bit, not prefetchable, 8 KiB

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
    {"AHCI Base Address", 0x24, 4, 0, MemoryBarWritable(kAbarSize), 0},
    {"Subsystem Vendor ID", 0x2C, 2, kSimVendorId, 0, 0},
    {"Subsystem ID", 0x2E, 2, kAhciDeviceId, 0, 0},
    {"Capabilities Pointer", 0x34, 1, 0, 0, 0},
    {"Interrupt Line", 0x3C, 1, 0xFF, 0xFF, 0},
    {"Interrupt Pin", 0x3D, 1, 0x01, 0, 0},  // INTA#
    {"Port Control (0x92)", 0x92, 2, 0, kPortControlWritable, 0},
};

}  // namespace

std::span<const PciRegisterSpec> AhciRegisters() { return kRegisters; }

}  // namespace s3sim::pci
