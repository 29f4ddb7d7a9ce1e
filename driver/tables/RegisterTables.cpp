// SPDX-License-Identifier: BSD-2-Clause
// The registers recorded for S3 resume, in the order they are recorded and so written back. Each table
// ends with the low byte of its device's Command register (I/O, memory and bus-master enables), so that a
// device is re-enabled only after everything it decodes has been restored.
#include "driver/SataS3Save.h"
#include "resume/BootScriptLib.h"

namespace {

constexpr UINT32 kWidth8 = S3BootScriptWidthUint8;
constexpr UINT32 kWidth16 = S3BootScriptWidthUint16;
constexpr UINT32 kWidth32 = S3BootScriptWidthUint32;

// Offsets below 0x100 keep the boot-script address's register byte from carrying into the function byte;
// a naturally aligned access never crosses a 32-bit boundary; a full mask records the value whole.
constexpr bool IsValidEntry(const REGISTER_SAVE_ENTRY &Entry) {
  switch (Entry.Width) {
    case kWidth8:
      return Entry.Offset < 0x100 && Entry.Mask == 0xFFu;
    case kWidth16:
      return Entry.Offset < 0x100 && Entry.Offset % 2 == 0 && Entry.Mask == 0xFFFFu;
    case kWidth32:
      return Entry.Offset < 0x100 && Entry.Offset % 4 == 0 && Entry.Mask == 0xFFFFFFFFu;
    default:
      return false;
  }
}

template <UINTN Count>
constexpr bool AllEntriesValid(const REGISTER_SAVE_ENTRY (&Table)[Count]) {
  for (UINTN Index = 0; Index < Count; Index++) {
    if (!IsValidEntry(Table[Index])) {
      return false;
    }
  }
  return true;
}

template <UINTN Count>
constexpr bool EndsWithCommandByte(const REGISTER_SAVE_ENTRY (&Table)[Count]) {
  return Table[Count - 1].Offset == 0x04 && Table[Count - 1].Width == kWidth8;
}

template <UINTN Count>
constexpr UINTN EntryCount(const REGISTER_SAVE_ENTRY (&)[Count]) {
  return Count;
}

}  // namespace

// PCI-to-PCI bridge, type 1 header.
extern "C" constexpr REGISTER_SAVE_ENTRY mBridgeRegisterTable[] = {
    {0x1C, kWidth8, 0xFF},         // I/O Base
    {0x1D, kWidth8, 0xFF},         // I/O Limit
    {0x18, kWidth32, 0xFFFFFFFF},  // Primary, Secondary, Subordinate Bus Number, Secondary Latency Timer
    {0x20, kWidth32, 0xFFFFFFFF},  // Memory Base, Memory Limit
    {0x24, kWidth32, 0xFFFFFFFF},  // Prefetchable Memory Base, Prefetchable Memory Limit
    {0x04, kWidth8, 0xFF},         // Command, low byte
};

// SATA controller in AHCI mode, type 0 header.
extern "C" constexpr REGISTER_SAVE_ENTRY mAhciRegisterTable[] = {
    {0x92, kWidth16, 0xFFFF},      // device-specific
    {0x24, kWidth32, 0xFFFFFFFF},  // AHCI Base Address (BAR5)
    {0x04, kWidth8, 0xFF},         // Command, low byte
};

// SATA controller in IDE mode, type 0 header.
extern "C" constexpr REGISTER_SAVE_ENTRY mIdeRegisterTable[] = {
    {0x90, kWidth8, 0xFF},         // device-specific
    {0x09, kWidth8, 0xFF},         // Programming Interface (channel operating modes)
    {0x3C, kWidth8, 0xFF},         // Interrupt Line
    {0x40, kWidth32, 0xFFFFFFFF},  // device-specific
    {0x44, kWidth8, 0xFF},         // device-specific
    {0x48, kWidth8, 0xFF},         // device-specific
    {0x4A, kWidth16, 0xFFFF},      // device-specific
    {0x54, kWidth32, 0xFFFFFFFF},  // device-specific
    {0x74, kWidth16, 0xFFFF},      // device-specific
    {0x92, kWidth16, 0xFFFF},      // device-specific
    {0x10, kWidth32, 0xFFFFFFFF},  // BAR0: primary channel command block
    {0x14, kWidth32, 0xFFFFFFFF},  // BAR1: primary channel control block
    {0x18, kWidth32, 0xFFFFFFFF},  // BAR2: secondary channel command block
    {0x1C, kWidth32, 0xFFFFFFFF},  // BAR3: secondary channel control block
    {0x20, kWidth32, 0xFFFFFFFF},  // BAR4: bus-master IDE registers
    {0x24, kWidth32, 0xFFFFFFFF},  // BAR5
    {0x04, kWidth8, 0xFF},         // Command, low byte
};

extern "C" constexpr UINTN mBridgeRegisterCount = EntryCount(mBridgeRegisterTable);
extern "C" constexpr UINTN mAhciRegisterCount = EntryCount(mAhciRegisterTable);
extern "C" constexpr UINTN mIdeRegisterCount = EntryCount(mIdeRegisterTable);

static_assert(AllEntriesValid(mBridgeRegisterTable), "bridge entry misaligned, out of range or not fully masked");
static_assert(AllEntriesValid(mAhciRegisterTable), "AHCI entry misaligned, out of range or not fully masked");
static_assert(AllEntriesValid(mIdeRegisterTable), "IDE entry misaligned, out of range or not fully masked");
static_assert(EndsWithCommandByte(mBridgeRegisterTable), "the bridge must be re-enabled last");
static_assert(EndsWithCommandByte(mAhciRegisterTable), "the AHCI controller must be re-enabled last");
static_assert(EndsWithCommandByte(mIdeRegisterTable), "the IDE controller must be re-enabled last");
// The record counts of a request (9 for "AHCI", 23 for "IDE0") are what callers and the resume path expect.
static_assert(mBridgeRegisterCount == 6, "a bridge is six records");
static_assert(mAhciRegisterCount == 3, "an AHCI controller is three records");
static_assert(mIdeRegisterCount == 17, "an IDE controller is seventeen records");
