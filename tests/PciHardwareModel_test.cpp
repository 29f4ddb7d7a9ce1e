// SPDX-License-Identifier: BSD-2-Clause
// Device models holding a real function: what the part's dump fixes (identification, hardwired bits, the
// kinds and sizes of its base address registers, a bridge's decode widths) survives power loss, what
// software set is lost, and a value the model cannot hold is a note that names the register and why.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "sim/pci/PciConfigSpace.h"
#include "sim/pci/PciHardwareModel.h"

namespace s3sim {
namespace {

constexpr PciLocation kAt{0, 0x1F, 2};

// A function's bytes, set register by register as a dump would show them.
class ConfigBytes {
 public:
  explicit ConfigBytes(size_t size = 256) : bytes_(size, 0) {}
  ConfigBytes& Set(uint32_t offset, unsigned width, uint32_t value) {
    for (unsigned i = 0; i < width; ++i) bytes_[offset + i] = static_cast<uint8_t>(value >> (8 * i));
    return *this;
  }
  const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
};

// An AHCI controller as integrated ones dump: vendor 0x1B4B, legacy I/O BARs, a 64-bit prefetchable BAR
// where the model has none, its ABAR, subsystem IDs, an MSI capability at 0x80.
ConfigBytes AhciDump() {
  ConfigBytes c;
  c.Set(0x00, 2, 0x1B4B).Set(0x02, 2, 0x9172).Set(0x04, 2, 0x0407).Set(0x06, 2, 0x0010);
  c.Set(0x08, 4, 0x01060131).Set(0x0C, 1, 0x10).Set(0x0E, 1, 0x80);
  c.Set(0x10, 4, 0x0000F0D1).Set(0x14, 4, 0x0000F0C5);  // 8 and 4 bytes of I/O
  c.Set(0x18, 4, 0xC000001C).Set(0x1C, 4, 0x00000001);  // 64-bit prefetchable memory at 0x1C0000010
  c.Set(0x20, 4, 0x0000F021).Set(0x24, 4, 0xDF22D000);
  c.Set(0x2C, 2, 0x1043).Set(0x2E, 2, 0x8694).Set(0x34, 1, 0x80).Set(0x3C, 1, 0x0B).Set(0x3D, 1, 0x01);
  c.Set(0x40, 4, 0x80008000).Set(0x80, 2, 0x0005).Set(0x82, 2, 0x0081).Set(0x84, 4, 0xFEE00000).Set(0x90, 1, 0x60);
  c.Set(0x92, 2, 0x8033);
  return c;
}

struct Attached {
  PciConfigSpace pci;
  std::vector<std::string> notes;
  Attached(PciDeviceKind kind, const std::vector<uint8_t>& config, std::vector<PciRegisterTuning> tuning = {}) {
    PciHardwareModel fitted = BuildPciFunctionModel(kind, config, tuning);
    notes = fitted.notes;
    pci.Attach(kAt, std::move(fitted.model), config);
  }
  uint64_t Read(uint32_t offset, unsigned width) { return pci.Read(kAt, offset, width); }
};

// Before the steps the function reads exactly as the dump: nothing the part holds becomes a note (the
// fixed IDs, the BARs 0-4 that read 0, 0x40 and 0x90 that did not take their values).
TEST(PciHardwareModel, AFunctionReadsAsItsDumpAndNothingIsNoted) {
  const ConfigBytes dump = AhciDump();
  Attached f(PciDeviceKind::kAhci, dump.bytes());
  EXPECT_TRUE(f.notes.empty()) << f.notes.front();
  for (uint32_t offset = 0; offset < 256; ++offset) {
    EXPECT_EQ(f.Read(offset, 1), dump.bytes()[offset]) << "offset 0x" << std::hex << offset;
  }
}

// Power loss keeps what the part fixes and loses what software set.
TEST(PciHardwareModel, PowerLossKeepsThePartsOwnBitsAndLosesSoftwaresSettings) {
  Attached f(PciDeviceKind::kAhci, AhciDump().bytes());
  f.pci.PowerLoss();
  struct {
    uint32_t offset;
    unsigned width;
    uint64_t after;
    const char* what;
  } const cases[] = {
      {0x00, 4, 0x91721B4B, "vendor and device ID are the part's"},
      {0x08, 4, 0x01060131, "revision and class code"},
      {0x0E, 1, 0x80, "header type with its multi-function bit"},
      {0x2C, 4, 0x86941043, "subsystem IDs"},
      {0x06, 2, 0x0010, "status: capabilities list"},
      {0x34, 1, 0x80, "capabilities pointer"},
      {0x80, 2, 0x0005, "a capability's ID and next pointer, not named by the model"},
      {0x3D, 1, 0x01, "interrupt pin"},
      {0x04, 2, 0x0000, "command set by software"},
      {0x3C, 1, 0xFF, "interrupt line"},
      {0x10, 4, 0x00000001, "an I/O BAR keeps its space bit"},
      {0x18, 4, 0x0000000C, "a 64-bit prefetchable BAR keeps its type bits"},
      {0x1C, 4, 0x00000000, "the upper half of a 64-bit BAR is software's"},
      {0x24, 4, 0x00000000, "the ABAR"},
      {0x40, 4, 0x00000000, "IDE timing"},
      {0x90, 1, 0x00, "address map"},
  };
  for (const auto& c : cases) EXPECT_EQ(f.Read(c.offset, c.width), c.after) << c.what;
}

// Each BAR decodes as its low bits say, with a size no larger than its address allows.
TEST(PciHardwareModel, BaseAddressRegistersTakeTheirKindAndSizeFromTheDump) {
  Attached f(PciDeviceKind::kAhci, AhciDump().bytes());
  struct {
    uint32_t offset;
    uint64_t reads;  // after a write of all ones
    const char* what;
  } const cases[] = {
      {0x10, 0x0000FFF9, "I/O, 8 bytes (the model's own size for BAR0)"},
      {0x14, 0x0000FFFD, "I/O, 4 bytes"},
      {0x18, 0xFFFFFFFC, "64-bit prefetchable memory: 16 bytes, as its address allows"},
      {0x1C, 0xFFFFFFFF, "its upper half"},
      {0x20, 0x0000FFE1, "I/O, 32 bytes"},
      {0x24, 0xFFFFF000, "32-bit memory: 4 KiB, as 0xDF22D000 allows, not the model's 8 KiB"},
  };
  for (const auto& c : cases) {
    f.pci.Write(kAt, c.offset, 4, 0xFFFFFFFF);
    EXPECT_EQ(f.Read(c.offset, 4), c.reads) << c.what;
  }
}

// A root port that decodes 16-bit I/O reads 0x10 for a written 0x10 (the model forced 32-bit decode and
// read 0x11), and its upper I/O halves then read 0; a 32-bit prefetchable window has no upper halves.
TEST(PciHardwareModel, ABridgeDecodesTheWidthsItsDumpShows) {
  ConfigBytes dump;
  dump.Set(0x00, 4, 0xA1108086).Set(0x08, 4, 0x060400F1).Set(0x0E, 1, 0x81).Set(0x18, 4, 0x00020100);
  dump.Set(0x1C, 2, 0xE0D0).Set(0x20, 4, 0xDF20DF10).Set(0x24, 4, 0x0010FFF0);
  {
    // Without a dump the bridge decodes 32-bit I/O and a 64-bit prefetchable window, as before.
    Attached model(PciDeviceKind::kBridge, {});
    model.pci.Write(kAt, 0x30, 4, 0x12345678);
    EXPECT_EQ(model.Read(0x30, 4), 0x12345678u);
  }
  Attached f(PciDeviceKind::kBridge, dump.bytes());
  EXPECT_TRUE(f.notes.empty()) << f.notes.front();
  EXPECT_EQ(f.Read(0x1C, 2), 0xE0D0u);
  f.pci.Write(kAt, 0x1C, 1, 0x10);
  EXPECT_EQ(f.Read(0x1C, 1), 0x10u);
  f.pci.Write(kAt, 0x30, 4, 0xFFFFFFFF);
  EXPECT_EQ(f.Read(0x30, 4), 0u) << "16-bit decode: no upper 16 bits";
  f.pci.Write(kAt, 0x28, 4, 0xFFFFFFFF);
  EXPECT_EQ(f.Read(0x28, 4), 0u) << "32-bit prefetchable window: no upper 32 bits";
  f.pci.PowerLoss();
  EXPECT_EQ(f.Read(0x00, 4), 0xA1108086u);
  EXPECT_EQ(f.Read(0x1C, 2), 0x0000u);
  EXPECT_EQ(f.Read(0x24, 4), 0x00000000u);
}

// A scenario's reset values and writable bits make a capability behave as on the part: an MSI address
// that software writes and power loss clears.
TEST(PciHardwareModel, TuningSetsResetValuesWritableBitsAndSizes) {
  std::vector<PciRegisterTuning> tuning = {
      {0x84, 4, 0u, 0xFFFFFFFCu, std::nullopt},         // MSI message address
      {0x82, 2, std::nullopt, 0x0071u, std::nullopt},   // MSI control: enable and message count
      {0x24, 4, std::nullopt, std::nullopt, 0x2000u},   // an 8 KiB ABAR, which 0xDF22D000 cannot be
  };
  {
    // A reset value that disagrees with the dump in read-only bits: the register reads the reset value, noted.
    Attached reset(PciDeviceKind::kAhci, AhciDump().bytes(), {{0x3D, 1, 0x02u, std::nullopt, std::nullopt}});
    ASSERT_EQ(reset.notes.size(), 1u);
    EXPECT_NE(reset.notes[0].find("Interrupt Pin (0x3D): the source's 0x01 reads 0x02: bits 0x3 are read-only"),
              std::string::npos)
        << reset.notes[0];
  }
  Attached f(PciDeviceKind::kAhci, AhciDump().bytes(), tuning);
  EXPECT_EQ(f.Read(0x84, 4), 0xFEE00000u);
  ASSERT_EQ(f.notes.size(), 1u);
  EXPECT_EQ(f.notes[0], "AHCI Base Address (0x24): the source's 0xDF22D000 reads 0xDF22C000: bits 0x1000 lie below "
                        "the register's size of 8192 bytes and read 0");
  f.pci.Write(kAt, 0x82, 2, 0xFFFF);
  EXPECT_EQ(f.Read(0x82, 2), 0x00F1u) << "the enable and count bits take the write, the rest stays as dumped";
  f.pci.PowerLoss();
  EXPECT_EQ(f.Read(0x84, 4), 0u);
  EXPECT_EQ(f.Read(0x82, 2), 0x0080u) << "the software bits reset, the 64-bit capable bit stays";
}

// A plain function with a dump answers with the part's IDs after power loss, not 0x5353.
TEST(PciHardwareModel, APlainFunctionKeepsItsDumpsIdentification) {
  ConfigBytes dump(64);
  dump.Set(0x00, 4, 0x15338086).Set(0x08, 4, 0x02000003).Set(0x2C, 4, 0x00008086).Set(0x10, 4, 0xDF000000);
  Attached f(PciDeviceKind::kPlain, dump.bytes());
  f.pci.PowerLoss();
  EXPECT_EQ(f.Read(0x00, 4), 0x15338086u);
  EXPECT_EQ(f.Read(0x08, 4), 0x02000003u);
  EXPECT_EQ(f.Read(0x2C, 4), 0x00008086u);
  EXPECT_EQ(f.Read(0x10, 4), 0u) << "everything else in a plain function is software's";
}

TEST(PciHardwareModel, RefusesAConfigurationLargerThanAFunction) {
  EXPECT_THROW(BuildPciFunctionModel(PciDeviceKind::kAhci, std::vector<uint8_t>(4097, 0)), std::invalid_argument);
  EXPECT_THROW(BuildPciFunctionModel(PciDeviceKind::kAhci, {}, std::vector<PciRegisterTuning>{{0xFFE, 4, 0u, {}, {}}}),
               std::invalid_argument);
}

}  // namespace
}  // namespace s3sim
