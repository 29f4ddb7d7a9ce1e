// SPDX-License-Identifier: BSD-2-Clause
// Field tables of the named registers, one per register layout; reserved bits are left out, so a change in
// them is reported by bit number alone.
#include "sim/pci/PciRegisterFields.h"

namespace s3sim {
namespace {

constexpr PciRegisterField kCommand[] = {
    {"Interrupt Disable", 10, 10},     {"Fast Back-to-Back Enable", 9, 9}, {"SERR# Enable", 8, 8},
    {"Parity Error Response", 6, 6},   {"VGA Palette Snoop", 5, 5},        {"Memory Write and Invalidate", 4, 4},
    {"Special Cycles", 3, 3},          {"Bus Master", 2, 2},               {"Memory Space", 1, 1},
    {"I/O Space", 0, 0},
};

constexpr PciRegisterField kStatus[] = {
    {"Detected Parity Error", 15, 15},     {"Signaled System Error", 14, 14}, {"Received Master Abort", 13, 13},
    {"Received Target Abort", 12, 12},     {"Signaled Target Abort", 11, 11}, {"DEVSEL Timing", 10, 9},
    {"Master Data Parity Error", 8, 8},    {"Capabilities List", 4, 4},       {"Interrupt Status", 3, 3},
};

constexpr PciRegisterField kSecondaryStatus[] = {
    {"Detected Parity Error", 15, 15},  {"Received System Error", 14, 14}, {"Received Master Abort", 13, 13},
    {"Received Target Abort", 12, 12},  {"Signaled Target Abort", 11, 11}, {"DEVSEL Timing", 10, 9},
    {"Master Data Parity Error", 8, 8},
};

constexpr PciRegisterField kBridgeControl[] = {
    {"Discard Timer SERR# Enable", 11, 11}, {"Discard Timer Status", 10, 10},   {"Secondary Discard Timeout", 9, 9},
    {"Primary Discard Timeout", 8, 8},      {"Fast Back-to-Back Enable", 7, 7}, {"Secondary Bus Reset", 6, 6},
    {"Master Abort Mode", 5, 5},            {"VGA 16-bit Decode", 4, 4},        {"VGA Enable", 3, 3},
    {"ISA Enable", 2, 2},                   {"SERR# Enable", 1, 1},             {"Parity Error Response", 0, 0},
};

constexpr PciRegisterField kIoWindow[] = {{"address bits 15-12", 7, 4}, {"decode width", 3, 0}};
constexpr PciRegisterField kMemoryWindow[] = {{"address bits 31-20", 15, 4}, {"decode width", 3, 0}};

constexpr PciRegisterField kMemoryBar[] = {
    {"base address", 31, 4}, {"prefetchable", 3, 3}, {"memory type", 2, 1}, {"I/O space indicator", 0, 0}};
constexpr PciRegisterField kIoBar[] = {{"base address", 31, 2}, {"I/O space indicator", 0, 0}};

constexpr PciRegisterField kIdeProgrammingInterface[] = {
    {"bus-master capable", 7, 7},        {"secondary mode programmable", 3, 3}, {"secondary native mode", 2, 2},
    {"primary mode programmable", 1, 1}, {"primary native mode", 0, 0},
};

// Registers every type 0 and type 1 header of the models has in the same place.
std::span<const PciRegisterField> CommonFields(uint32_t offset) {
  switch (offset) {
    case 0x04: return kCommand;
    case 0x06: return kStatus;
    default: return {};
  }
}

}  // namespace

std::span<const PciRegisterField> PciRegisterFields(PciDeviceKind kind, uint32_t offset) {
  switch (kind) {
    case PciDeviceKind::kPlain:
      return {};
    case PciDeviceKind::kBridge:
      switch (offset) {
        case 0x1C:
        case 0x1D: return kIoWindow;
        case 0x1E: return kSecondaryStatus;
        case 0x20:
        case 0x22:
        case 0x24:
        case 0x26: return kMemoryWindow;
        case 0x3E: return kBridgeControl;
        default: return CommonFields(offset);
      }
    case PciDeviceKind::kAhci:
      return offset == 0x24 ? std::span<const PciRegisterField>(kMemoryBar) : CommonFields(offset);
    case PciDeviceKind::kIde:
      if (offset == 0x09) return kIdeProgrammingInterface;
      if (offset >= 0x10 && offset <= 0x24 && offset % 4 == 0) return kIoBar;
      return CommonFields(offset);
  }
  return {};
}

}  // namespace s3sim
