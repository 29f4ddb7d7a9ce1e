// SPDX-License-Identifier: BSD-2-Clause
// PCI Express configuration space: absent functions read all ones everywhere in the window, each device
// model keeps its read-only and write-one-to-clear bits, power loss returns every function to reset, and
// window writes are decoded into the right function, and the read alias gives what the window holds.
#include <gtest/gtest.h>

#include <stdexcept>
#include <ostream>
#include <string>

#include "sim/pci/PciConfigSpace.h"
#include "sim/memory/PhysicalMemory.h"

namespace s3sim {
namespace {

// Each location is bus, device, function. The choices leave gaps that the tests rely on: kBridge
// has no sibling at function 1, and kPlain sits at function 1 so that functions 0 and 2 of its
// device stay absent. Attaching anything at those places in SetUp would break the absent-function
// checks.
constexpr PciLocation kBridge{0, 0x1C, 0};
constexpr PciLocation kAhci{2, 0, 0};
constexpr PciLocation kIde{0, 0x1F, 2};
constexpr PciLocation kPlain{5, 3, 1};

// Reads through the memory-mapped window instead of pci_.Read, so it checks the bytes that a plain
// load finds there. The volatile access keeps the compiler from dropping or merging the load, and
// the 32-bit result is zero-extended.
uint64_t WindowRead32(PciLocation at, uint32_t offset) {
  return *Phys<volatile uint32_t>(kPciExpressBase + PciConfigSpace::WindowAddress(at, offset));
}

// The same dword through the read alias the access trap uses while the window is closed.
uint64_t AliasRead32(PciLocation at, uint32_t offset) {
  const uint8_t* bytes = ReadAlias(kPciExpressBase + PciConfigSpace::WindowAddress(at, offset), 4);
  if (bytes == nullptr) return 0xDEAD;
  return uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 | uint32_t{bytes[3]} << 24;
}

// GoogleTest builds a new fixture for each test and each parameter, so every test starts from
// reset values and no write carries over into the next one.
class PciConfigSpaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pci_.Attach(kBridge, PciDeviceKind::kBridge);
    pci_.Attach(kAhci, PciDeviceKind::kAhci);
    pci_.Attach(kIde, PciDeviceKind::kIde);
    pci_.Attach(kPlain, PciDeviceKind::kPlain);
  }
  // Lets the parameter tables name only a device kind. The pairs must match the ones attached in
  // SetUp, and a new kind needs a line in both places.
  PciLocation At(PciDeviceKind kind) const {
    switch (kind) {
      case PciDeviceKind::kBridge: return kBridge;
      case PciDeviceKind::kAhci: return kAhci;
      case PciDeviceKind::kIde: return kIde;
      case PciDeviceKind::kPlain: return kPlain;
    }
    // Only a value outside the four enumerators gets here. The switch has no default, so a
    // compiler that warns about unhandled enumerators can still point out a missing one.
    return {};
  }
  PciConfigSpace pci_;
};

// The first and last dword of the window, functions beside attached ones, and the extended space of an
// absent function: all ones, read the way firmware reads them.
TEST_F(PciConfigSpaceTest, AbsentFunctionsReadAllOnesAnywhereInTheWindow) {
  const uint64_t last = kPciExpressBase + kPciExpressSize - 4;
  // One bus takes 1 MiB (0x100000) of the window, so this is bus 0x80, device 0, function 0,
  // register 0.
  EXPECT_EQ(*Phys<volatile uint32_t>(kPciExpressBase + 0x100000 * 0x80), 0xFFFFFFFFu);
  EXPECT_EQ(*Phys<volatile uint32_t>(last), 0xFFFFFFFFu);
  // Besides both ends of the address range, the list takes the close neighbours of attached
  // functions: the function after kBridge, the device after kAhci and the function before kPlain.
  // A decoder that mixed up function or device bits would return an attached function's registers
  // here.
  for (PciLocation at : {PciLocation{0, 0, 0}, PciLocation{0, 0x1C, 1}, PciLocation{2, 1, 0},
                         PciLocation{0xFF, 31, 7}, PciLocation{5, 3, 0}}) {
    EXPECT_EQ(WindowRead32(at, 0x00), 0xFFFFFFFFu) << at.ToString();
    EXPECT_EQ(WindowRead32(at, 0xFFC), 0xFFFFFFFFu) << at.ToString();
    // An 8-byte read must fill all 64 bits with ones, not just the low dword.
    EXPECT_EQ(pci_.Read(at, 0x04, 8), ~uint64_t{0}) << at.ToString();
  }
  // A write to an absent function is dropped, by location or through the window.
  pci_.Write({2, 1, 0}, 0x04, 2, 0x0007);
  // The result tells whether the range lies in the window, not whether a function took the write,
  // so a dropped write still returns true.
  EXPECT_TRUE(pci_.WriteWindow(kPciExpressBase + PciConfigSpace::WindowAddress({2, 1, 0}, 0x10), 4, 0));
  // The all-ones answer is cut to the access width: 0xFFFF for 2 bytes, 0xFFFFFFFF for 4. Neither
  // the 0x0007 nor the 0 written above may show up.
  EXPECT_EQ(pci_.Read({2, 1, 0}, 0x04, 2), 0xFFFFu);
  EXPECT_EQ(pci_.Read({2, 1, 0}, 0x10, 4), 0xFFFFFFFFu);
}

// One write to a function in its reset state and the value read back. Writable bits of expected
// come from value, the others from the reset state: writing 0xFF to the bridge's 0x1C gives 0xF1,
// the high nibble taken and the low nibble still 1.
struct RegisterCase {
  PciDeviceKind kind;
  uint32_t offset;
  unsigned width;
  uint64_t value;     // written
  uint64_t expected;  // read back
  const char* what;   // the fault it hunts
  // GoogleTest finds this by argument-dependent lookup and prints the text for the parameter
  // instead of a dump of the struct's bytes.
  friend void PrintTo(const RegisterCase& c, std::ostream* os) { *os << c.what; }
};

class RegisterWriteTest : public PciConfigSpaceTest, public ::testing::WithParamInterface<RegisterCase> {};

TEST_P(RegisterWriteTest, KeepsReadOnlyBits) {
  const RegisterCase& c = GetParam();
  // A single access of the full width, so a case wider than one register also checks that the mask
  // of each byte is applied at its own offset.
  pci_.Write(At(c.kind), c.offset, c.width, c.value);
  EXPECT_EQ(pci_.Read(At(c.kind), c.offset, c.width), c.expected) << c.what;
  // Firmware sees the same bytes through the window.
  for (unsigned i = 0; i < c.width; ++i) {
    // Registers are little-endian: for an expected 0x0B015353, byte 0 is 0x53 and byte 3 is 0x0B.
    // Going byte by byte handles the widths 1, 2, 4 and 8 alike.
    const uint64_t address = kPciExpressBase + PciConfigSpace::WindowAddress(At(c.kind), c.offset + i);
    EXPECT_EQ(*Phys<volatile uint8_t>(address), static_cast<uint8_t>(c.expected >> (8 * i))) << c.what << ", byte " << i;
  }
}

using K = PciDeviceKind;
INSTANTIATE_TEST_SUITE_P(
    PciConfigSpaceTest, RegisterWriteTest,
    ::testing::Values(
        RegisterCase{K::kBridge, 0x00, 4, 0, 0x0B015353, "identification is read-only"},
        RegisterCase{K::kBridge, 0x04, 2, 0xFFFF, 0x0547, "command: only I/O, memory, master, parity, SERR, INTx"},
        RegisterCase{K::kBridge, 0x08, 4, 0, 0x06040001, "class 06 04 00 and revision are read-only"},
        RegisterCase{K::kBridge, 0x0E, 1, 0x80, 0x01, "header type 1 is read-only"},
        RegisterCase{K::kBridge, 0x18, 4, 0x40050201, 0x40050201, "bus numbers and secondary latency writable"},
        RegisterCase{K::kBridge, 0x1C, 1, 0xFF, 0xF1, "I/O base: low nibble says 32-bit, read-only"},
        RegisterCase{K::kBridge, 0x1D, 1, 0x00, 0x01, "I/O limit: low nibble stays 1"},
        RegisterCase{K::kBridge, 0x20, 4, 0xFFFFFFFF, 0xFFF0FFF0, "memory base/limit: low nibbles read 0"},
        RegisterCase{K::kBridge, 0x24, 4, 0x00000000, 0x00010001, "prefetchable base/limit: low nibbles say 64-bit"},
        RegisterCase{K::kBridge, 0x24, 4, 0xDFF0D000, 0xDFF1D001, "prefetchable window takes its address bits"},
        RegisterCase{K::kBridge, 0x28, 4, 0x00000001, 0x00000001, "prefetchable upper 32 bits writable"},
        RegisterCase{K::kBridge, 0x30, 4, 0x00010000, 0x00010000, "I/O upper 16 bits writable"},
        RegisterCase{K::kBridge, 0x3E, 2, 0xFFFF, 0x0B7F, "bridge control: fast back-to-back and reserved read 0"},
        RegisterCase{K::kBridge, 0x10, 4, 0xFFFFFFFF, 0, "the bridge implements no BAR"},
        RegisterCase{K::kAhci, 0x08, 4, 0, 0x01060101, "class 01 06 01 is read-only"},
        RegisterCase{K::kAhci, 0x24, 4, 0xFFFFFFFF, 0xFFFFE000, "ABAR: 8 KiB, low 13 bits read 0"},
        RegisterCase{K::kAhci, 0x24, 4, 0xFEB00123, 0xFEB00000, "ABAR keeps the address, drops the low bits"},
        RegisterCase{K::kAhci, 0x92, 2, 0x830F, 0x830F, "port control word writable"},
        RegisterCase{K::kAhci, 0x3C, 2, 0x000B, 0x010B, "interrupt line writable, pin read-only"},
        RegisterCase{K::kAhci, 0x10, 4, 0xFFFFFFFF, 0xFFF9, "legacy task-file BAR0: an 8-byte I/O BAR"},
        RegisterCase{K::kAhci, 0x20, 4, 0xFFFFFFFF, 0xFFE1, "legacy bus-master BAR4: a 32-byte I/O BAR"},
        RegisterCase{K::kAhci, 0x40, 4, 0x80038003, 0x80038003, "IDE timing writable"},
        RegisterCase{K::kAhci, 0x90, 1, 0x60, 0x60, "address map writable"},
        RegisterCase{K::kAhci, 0x60, 4, 0xFFFFFFFF, 0, "unnamed device-specific bytes are reserved"},
        RegisterCase{K::kIde, 0x09, 1, 0xFF, 0x8F, "prog-if: native selects writable, the rest read-only"},
        RegisterCase{K::kIde, 0x09, 1, 0x00, 0x8A, "prog-if: programmable and bus-master bits stay"},
        RegisterCase{K::kIde, 0x08, 4, 0, 0x01018A01, "class 01 01 8A"},
        RegisterCase{K::kIde, 0x10, 4, 0xFFFFFFFF, 0x0000FFF9, "BAR0: 8-byte I/O, bit 0 reads 1"},
        RegisterCase{K::kIde, 0x14, 4, 0xFFFFFFFF, 0x0000FFFD, "BAR1: 4-byte I/O"},
        RegisterCase{K::kIde, 0x18, 4, 0x000001F0, 0x000001F1, "BAR2 takes an I/O address"},
        RegisterCase{K::kIde, 0x1C, 4, 0xFFFFFFFF, 0x0000FFFD, "BAR3: 4-byte I/O"},
        RegisterCase{K::kIde, 0x20, 4, 0xFFFFFFFF, 0x0000FFF1, "BAR4: 16-byte bus-master I/O"},
        RegisterCase{K::kIde, 0x24, 4, 0xFFFFFFFF, 0x0000FFF1, "BAR5: 16-byte I/O"},
        RegisterCase{K::kIde, 0x40, 4, 0xE307E307, 0xE307E307, "IDE timing writable"},
        RegisterCase{K::kIde, 0x44, 1, 0x77, 0x77, "0x44 writable"},
        RegisterCase{K::kIde, 0x48, 1, 0x0F, 0x0F, "0x48 writable"},
        RegisterCase{K::kIde, 0x4A, 2, 0x1212, 0x1212, "0x4A writable"},
        RegisterCase{K::kIde, 0x54, 4, 0x0055F00F, 0x0055F00F, "0x54 writable"},
        RegisterCase{K::kIde, 0x74, 2, 0x8003, 0x8003, "0x74 writable"},
        RegisterCase{K::kIde, 0x90, 1, 0x40, 0x40, "0x90 writable"},
        RegisterCase{K::kIde, 0x92, 2, 0x0033, 0x0033, "0x92 writable"},
        RegisterCase{K::kPlain, 0x00, 4, 0x12345678, 0x12345678, "a plain function reads back even its ids"},
        RegisterCase{K::kPlain, 0x06, 2, 0xF900, 0xF900, "a plain function has no write-one-to-clear bits"},
        RegisterCase{K::kPlain, 0xFF8, 8, 0x0123456789ABCDEF, 0x0123456789ABCDEF, "the last bytes of 4 KiB"}));

// A register preset by the device, then written. A write-one-to-clear bit ends as set_by_device
// and not value: 0xF900 written with 0x2100 leaves 0xD800. Read-only bits keep the preset and
// ordinary writable bits take value, so one case can mix all three kinds.
struct ClearCase {
  PciDeviceKind kind;
  uint32_t offset;
  unsigned width;
  uint64_t set_by_device;
  uint64_t value;
  uint64_t expected;
  const char* what;
  friend void PrintTo(const ClearCase& c, std::ostream* os) { *os << c.what; }
};

class WriteOneToClearTest : public PciConfigSpaceTest, public ::testing::WithParamInterface<ClearCase> {};

TEST_P(WriteOneToClearTest, ClearsOnlyTheBitsWrittenAsOne) {
  const ClearCase& c = GetParam();
  // The preset has to come through SetByDevice and before the write: an ordinary Write can clear
  // these bits but cannot set them.
  pci_.SetByDevice(At(c.kind), c.offset, c.width, c.set_by_device);
  pci_.Write(At(c.kind), c.offset, c.width, c.value);
  EXPECT_EQ(pci_.Read(At(c.kind), c.offset, c.width), c.expected) << c.what;
}

// In the AHCI dword case the status register is the upper half, so 0x20000000 is status bit
// 0x2000. Writing 0x20000007 clears that bit and stores 7 in the command half with the same
// access.
INSTANTIATE_TEST_SUITE_P(
    PciConfigSpaceTest, WriteOneToClearTest,
    ::testing::Values(
        ClearCase{K::kBridge, 0x06, 2, 0xF900, 0x0000, 0xF900, "writing zeros clears nothing"},
        ClearCase{K::kBridge, 0x06, 2, 0xF900, 0x2100, 0xD800, "each one clears its own bit only"},
        ClearCase{K::kBridge, 0x06, 2, 0xF910, 0xFFFF, 0x0010, "capabilities bit is read-only, not cleared"},
        ClearCase{K::kBridge, 0x1E, 2, 0x4000, 0x4000, 0x0000, "secondary status: received system error"},
        ClearCase{K::kBridge, 0x3E, 2, 0x0400, 0x0403, 0x0003, "discard timer status clears, controls take value"},
        // The command dword: a write of status bits back with the command (read-modify-write) clears them.
        ClearCase{K::kAhci, 0x04, 4, 0x20000000, 0x20000007, 0x00000007, "master abort cleared with the command"},
        ClearCase{K::kIde, 0x06, 2, 0x8000, 0x0000, 0x8000, "parity error stays until cleared"},
        ClearCase{K::kPlain, 0x06, 2, 0xF900, 0x0000, 0x0000, "plain: the write replaces the bits"}));

// Each of the four device kinds is changed first, including one status bit set by the device and
// one register in the extended space at 0x800, so that a reset covering only some functions or
// only the first 256 bytes is noticed.
TEST_F(PciConfigSpaceTest, PowerLossReturnsEveryFunctionToReset) {
  pci_.Write(kBridge, 0x18, 4, 0x00030201);
  pci_.Write(kBridge, 0x04, 2, 0x0007);
  pci_.SetByDevice(kBridge, 0x06, 2, 0x2000);
  pci_.Write(kAhci, 0x24, 4, 0xFEB00000);
  pci_.Write(kIde, 0x09, 1, 0x8F);
  pci_.Write(kPlain, 0x800, 4, 0xCAFEF00D);

  pci_.PowerLoss();

  for (PciLocation at : pci_.Locations()) {
    // A newly made model supplies the expected reset bytes, independent of the state held in pci_.
    // KindAt can be dereferenced because each location comes from the list of attached ones.
    const PciFunctionModel model = MakePciFunctionModel(*pci_.KindAt(at));
    for (uint32_t offset = 0; offset < kPciConfigSize; offset += 8) {
      uint64_t reset = 0;
      // Builds the little-endian value that an 8-byte read returns. The widening to 64 bits must
      // come before the shift, which goes up to 56 bits.
      for (unsigned i = 0; i < 8; ++i) reset |= uint64_t{model.reset[offset + i]} << (8 * i);
      // ASSERT stops at the first wrong offset, where EXPECT could report up to 512 mismatches for
      // each function.
      ASSERT_EQ(pci_.Read(at, offset, 8), reset) << at.ToString() << " offset " << offset;
    }
  }
  EXPECT_EQ(WindowRead32({2, 1, 0}, 0), 0xFFFFFFFFu) << "absent functions stay absent";
}

// Window addresses decode into bus, device, function and register; an access that runs from one function
// into the next is split between them, and one that leaves the window is refused whole.
TEST_F(PciConfigSpaceTest, WindowWritesDecodeIntoFunctions) {
  // The address is put together by hand, bus 2 shifted by 20 plus register 0x24, so the layout is
  // checked without going through WindowAddress.
  EXPECT_TRUE(pci_.WriteWindow(kPciExpressBase + (2u << 20) + 0x24, 4, 0xFEB00000));
  EXPECT_EQ(pci_.Read(kAhci, 0x24, 4), 0xFEB00000u);

  // This function's 4 KiB directly follow kPlain's in the window. It has to be attached, or the
  // second half of the write below would be dropped.
  const PciLocation next{5, 3, 2};
  pci_.Attach(next, PciDeviceKind::kPlain);
  const uint64_t end_of_plain = kPciExpressBase + PciConfigSpace::WindowAddress(kPlain, 0xFFC);
  // Four bytes fit before the end of kPlain and four go to the next function. In little-endian
  // order the low half, 0x55667788, lands at 0xFFC and the high half, 0x11223344, at register 0.
  EXPECT_TRUE(pci_.WriteWindow(end_of_plain, 8, 0x1122334455667788));
  EXPECT_EQ(pci_.Read(kPlain, 0xFFC, 4), 0x55667788u);
  EXPECT_EQ(pci_.Read(next, 0x000, 4), 0x11223344u);

  // Last valid and first invalid ranges at both ends of the window.
  const uint64_t end = kPciExpressBase + kPciExpressSize;
  EXPECT_TRUE(PciConfigSpace::InWindow(end - 4, 4));
  // Four bytes from end - 3 finish one byte past the window.
  EXPECT_FALSE(PciConfigSpace::InWindow(end - 3, 4));
  EXPECT_TRUE(PciConfigSpace::InWindow(kPciExpressBase, 1));
  EXPECT_FALSE(PciConfigSpace::InWindow(kPciExpressBase - 1, 2));
  // The address plus the width wraps around to 1 here, so a check that only compared the sum with
  // the window's end would accept it.
  EXPECT_FALSE(PciConfigSpace::InWindow(UINT64_MAX, 2));
  EXPECT_FALSE(pci_.WriteWindow(end - 3, 4, 0));
  EXPECT_FALSE(pci_.WriteWindow(kPciExpressBase - 1, 2, 0));

  // The window decodes only 5 device bits and 3 function bits, as the firmware's address does.
  EXPECT_EQ(PciConfigSpace::WindowAddress({3, 0x21, 9}, 0x04), PciConfigSpace::WindowAddress({3, 1, 1}, 0x04));
}

TEST_F(PciConfigSpaceTest, RefusesAccessesOutsideAFunctionAndImpossibleLocations) {
  // The literal offsets below, 4092, 4093 and 4096, are boundaries only for this size.
  static_assert(kPciConfigSize == 4096);
  EXPECT_NO_THROW(pci_.Read(kPlain, 4092, 4));
  // 4093 + 4 is 4097, one byte too many, while the read at 4092 ends exactly at the limit.
  EXPECT_THROW(pci_.Read(kPlain, 4093, 4), std::out_of_range);
  EXPECT_THROW(pci_.Write(kPlain, 4096, 1, 0), std::out_of_range);
  // In 32 bits this offset plus 2 wraps to 1, which must not pass for a valid range.
  EXPECT_THROW(pci_.Write(kPlain, UINT32_MAX, 2, 0), std::out_of_range);
  // Widths 0 and 9 lie just outside the range of 1 to 8 bytes.
  EXPECT_THROW(pci_.Read(kPlain, 0, 0), std::out_of_range);
  EXPECT_THROW(pci_.Read(kPlain, 0, 9), std::out_of_range);
  // Device 32 and function 8 are the first values that no longer fit in 5 and 3 bits. Access by
  // location refuses them, whereas WindowAddress drops the extra bits.
  EXPECT_THROW(pci_.Read({0, 32, 0}, 0, 4), std::out_of_range);
  EXPECT_THROW(pci_.Attach({0, 0, 8}, PciDeviceKind::kPlain), std::out_of_range);
  // A location that is already taken raises a different exception type from one that cannot exist.
  EXPECT_THROW(pci_.Attach(kBridge, PciDeviceKind::kPlain), std::invalid_argument);
  EXPECT_EQ(pci_.KindAt(kBridge), PciDeviceKind::kBridge) << "a refused attach changes nothing";
}

// The window outlives a configuration space (it is mapped once per process), so whatever one space
// attached must be absent again in the next: every byte of the page reads all ones, through the window
// and by location, and the location takes a new function from its reset values.
TEST(PciConfigSpaceLifetime, NextSpaceFindsEveryFunctionAbsentAgain) {
  auto page_is_all_ones = [](PciLocation at) {
    const auto* page = Phys<const volatile uint8_t>(kPciExpressBase + PciConfigSpace::WindowAddress(at, 0));
    for (size_t i = 0; i < kPciConfigSize; ++i) {
      if (page[i] != 0xFF) return false;
    }
    return true;
  };
  {
    PciConfigSpace first;
    first.Attach(kBridge, PciDeviceKind::kBridge);
    first.Attach(kPlain, PciDeviceKind::kPlain);
    first.Write(kPlain, 0x40, 4, 0x12345678);
    first.Write(kBridge, 0x18, 4, 0x00020100);
    ASSERT_EQ(WindowRead32(kPlain, 0x40), 0x12345678u);
    EXPECT_THROW(PciConfigSpace second, std::logic_error) << "two spaces would share one window";
  }
  PciConfigSpace next;
  for (PciLocation at : {kBridge, kPlain}) {
    EXPECT_FALSE(next.Present(at)) << at.ToString();
    EXPECT_TRUE(page_is_all_ones(at)) << at.ToString();
    EXPECT_EQ(next.Read(at, 0x40, 4), 0xFFFFFFFFu) << at.ToString();
    EXPECT_EQ(AliasRead32(at, 0x40), 0xFFFFFFFFu) << "the read alias still gave the last space's page";
  }
  next.Attach(kPlain, PciDeviceKind::kPlain);
  EXPECT_EQ(next.Read(kPlain, 0x40, 4), 0u) << "a new function starts from its reset values";
  EXPECT_EQ(WindowRead32(kPlain, 0x40), 0u);
  EXPECT_EQ(AliasRead32(kPlain, 0x40), 0u);
  EXPECT_EQ(WindowRead32(kBridge, 0x18), 0xFFFFFFFFu);
}

// What the access trap reads while the window is closed: every page as firmware would see it, present or
// absent, and a function's bytes as its last write left them.
TEST_F(PciConfigSpaceTest, ReadAliasGivesTheWindowsBytes) {
  pci_.Write(kPlain, 0x40, 4, 0xA5A5A5A5);
  const struct {
    PciLocation at;
    uint32_t offset;
  } cases[] = {{kPlain, 0x40}, {kPlain, 0xFFC}, {kAhci, 0x00}, {kAhci, 0x24}, {kBridge, 0x18}, {{7, 3, 1}, 0x00},
               {{0xFF, 0x1F, 7}, 0xFFC}};
  for (const auto& c : cases) {
    EXPECT_EQ(AliasRead32(c.at, c.offset), WindowRead32(c.at, c.offset)) << c.at.ToString() << " " << c.offset;
  }
  // An access that crosses a page has no one stand-in.
  EXPECT_EQ(ReadAlias(kPciExpressBase + PciConfigSpace::WindowAddress(kPlain, 0xFFE), 4), nullptr);
}

// The window is read-only to firmware: a direct store would bypass the device model's masks.
TEST_F(PciConfigSpaceTest, DirectStoreIntoTheWindowFaults) {
  // Register 0x24 accepts writes made through pci_.Write, so the death must come from the
  // protection of the mapped page. The store runs in a child process and leaves this one
  // untouched; the empty pattern accepts whatever the child prints.
  EXPECT_DEATH(*Phys<volatile uint32_t>(kPciExpressBase + PciConfigSpace::WindowAddress(kAhci, 0x24)) = 0, "");
}

}  // namespace
}  // namespace s3sim
