// SPDX-License-Identifier: BSD-2-Clause
// Configuration dumps as lspci prints them and binary configuration files: every function of a dump read
// whole, picked by location, and every malformed row refused with the file, the line and what was expected.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "tools/scenario/ConfigSource.h"
#include "tools/scenario/ScenarioParser.h"

namespace s3sim::tool {
namespace {

// Rows of `size` bytes, byte i holding (i + seed) & 0xFF, under a header line, as lspci -x/-xxx/-xxxx print.
std::string Dump(const std::string& header, size_t size, unsigned seed = 0) {
  std::string text = header + "\n";
  for (size_t row = 0; row < size; row += 16) {
    text += fmt::format("{:02x}:", row);
    for (size_t i = row; i < row + 16; ++i) text += fmt::format(" {:02x}", (i + seed) & 0xFF);
    text += "\n";
  }
  return text;
}

// The 64 bytes of lspci -x for a root port and, after -v lines, a controller; a second function in -D form.
TEST(ConfigSource, ReadsEveryFunctionOfADumpAndPicksOneByLocation) {
  const std::string text = Dump("00:1c.0 PCI bridge: Root Port #1 (rev f1)", 64, 1) + "\n" +
                           "00:1f.2 SATA controller: AHCI Controller (rev 31) (prog-if 01 [AHCI 1.0])\n"
                           "\tSubsystem: Board maker Device 8694\n"
                           "\tFlags: bus master, 66MHz, medium devsel, latency 0, IRQ 30\n"
                           "\tCapabilities: [80] MSI: Enable+ Count=1/1 Maskable- 64bit-\n" +
                           Dump("", 64, 2).substr(1) + "\r\n" + Dump("0000:02:00.0 Non-Volatile memory controller", 64, 3);
  const std::vector<ConfigFunction> functions = ParseLspciText(text, "dump.txt");
  ASSERT_EQ(functions.size(), 3u);
  EXPECT_EQ(functions[0].location.at, (PciLocation{0, 0x1C, 0}));
  EXPECT_EQ(functions[0].description, "PCI bridge: Root Port #1 (rev f1)");
  EXPECT_EQ(functions[1].line, 7u);
  EXPECT_EQ(functions[2].location.domain, 0u);
  const ConfigFunction& controller = FindConfigFunction(functions, {0, 0x1F, 2}, "dump.txt");
  ASSERT_EQ(controller.bytes.size(), 64u);
  EXPECT_EQ(controller.bytes[0], 2);
  EXPECT_EQ(controller.bytes[63], 65);
  EXPECT_EQ(FindConfigFunction(functions, {2, 0, 0}, "dump.txt").bytes[0], 3);
  try {
    FindConfigFunction(functions, {0, 0x1F, 3}, "dump.txt");
    ADD_FAILURE() << "a function not in the file was found";
  } catch (const ConfigSourceError& error) {
    EXPECT_STREQ(error.what(), "dump.txt: no function 00:1f.3 in the file (it holds 00:1c.0, 00:1f.2, 02:00.0)");
  }
}

// lspci -xxxx: 256 rows, the offsets past 0xff in three digits.
TEST(ConfigSource, ReadsAWholeFourKibDump) {
  const std::vector<ConfigFunction> functions = ParseLspciText(Dump("0000:00:1c.0 PCI bridge", 4096), "x.txt");
  ASSERT_EQ(functions.size(), 1u);
  ASSERT_EQ(functions[0].bytes.size(), 4096u);
  EXPECT_EQ(functions[0].bytes[0x100], 0x00);
  EXPECT_EQ(functions[0].bytes[0xFFF], 0xFF);
}

struct Malformed {
  std::string text;
  std::string message;  // the whole message
};

// Each a fault a hand-edited or cut dump has, refused with its line and what was expected there.
TEST(ConfigSource, RefusesEveryMalformedDumpNamingTheLine) {
  const std::string head = "00:1f.2 SATA controller\n";
  const std::string row0 = "00: 86 80 02 a1 07 04 b0 02 31 01 06 01 00 00 00 00\n";
  const std::string row1 = "10: d1 f0 00 00 c5 f0 00 00 00 00 00 00 00 00 00 00\n";
  const Malformed cases[] = {
      {head + "00: 86 80 02 a1 07 04 b0 02 31 01 06 01 00 00 00\n", "d:2: row 0x00 holds 15 bytes (expected 16)"},
      {head + row0 + "10: d1 f0 00 00 c5 f0 00 00 00 00 00 00 00 00 00 00 00\n", "d:3: row 0x10 holds more than 16 bytes"},
      {head + "00: 86 80 02 a1 07 04 b0 02 31 01 06 01 00 00 00 0g\n",
       "d:2: row 0x00: expected a blank and two hexadecimal digits for byte 15, got \" 0g\""},
      {head + "00: 86 80 02 a1 07 04 b0 02 31 01 06 01 00 00 00 0\n",
       "d:2: row 0x00: expected a blank and two hexadecimal digits for byte 15, got \" 0\""},
      {head + "00: 8680 02 a1 07 04 b0 02 31 01 06 01 00 00 00 00\n",
       "d:2: row 0x00: expected a blank and two hexadecimal digits for byte 0, got \" 8680 \""},
      {head + row0 + row0,
       "d:3: offset 0x00 appears again in 00:1f.2 (rows run in order from 0x00; the next is 0x10)"},
      {head + row0 + "20: 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00\n",
       "d:3: offset 0x20 out of order in 00:1f.2: expected 0x10 (rows run in order from 0x00 without a gap)"},
      {head + row1, "d:2: offset 0x10 out of order in 00:1f.2: expected 0x00 (rows run in order from 0x00 without a gap)"},
      {head + row0 + "18: 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00\n",
       "d:3: offset 0x18 is not a multiple of 0x10 (rows hold 16 bytes each)"},
      {head + "1000: 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00\n",
       "d:2: row 0x1000 lies past the 4 KiB of configuration space (the last row is 0xff0)"},
      {row0, "d:1: a row before any function header (expected \"bb:dd.f description\" first)"},
      {head + row0 + "\n" + row1, "d:4: a row before any function header (expected \"bb:dd.f description\" first)"},
      {head + "00:1f.3 SATA controller\n" + row0,
       "d:1: 00:1f.2 has no rows of configuration bytes (expected the output of lspci -x, -xxx or -xxxx)"},
      {head + row0 + "\n" + head + row0, "d:4: 00:1f.2 appears again (first at line 1)"},
      {"00:20.0 SATA controller\n" + row0,
       "d:1: \"00:20.0\" is not a location: expected [dddd:]bb:dd.f (hexadecimal, device 00 to 1f, function 0 to 7)"},
      {head + row0 + "garbage\n",
       "d:3: expected a function header \"bb:dd.f description\" or a row \"oo: xx xx ...\", got \"garbage\""},
      {"\tSubsystem: x\n", "d:1: an indented line outside a function: \"\\tSubsystem: x\""},
      {"\n\n", "d:2: holds no function (expected the output of lspci -x, -xxx or -xxxx)"},
  };
  for (const Malformed& c : cases) {
    try {
      ParseLspciText(c.text, "d");
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const ConfigSourceError& error) {
      EXPECT_EQ(error.what(), c.message) << c.text;
    }
  }
}

// However a dump is cut short or garbled, the reader answers with the function's bytes or ConfigSourceError,
// and a dump it takes never holds more than 4 KiB a function.
TEST(ConfigSource, EveryPrefixAndEveryByteFlipOfADumpIsReadOrRefusedCleanly) {
  const std::string text = "0000:00:1c.0 PCI bridge\n\tFlags: bus master\n" + Dump("", 32, 7).substr(1) + "\n" +
                           Dump("00:1f.2 SATA controller (rev 31)", 48, 9);
  auto attempt = [](const std::string& candidate) {
    try {
      for (const ConfigFunction& function : ParseLspciText(candidate, "d")) {
        EXPECT_LE(function.bytes.size(), kPciConfigSize);
        EXPECT_EQ(function.bytes.size() % 16, 0u);
      }
    } catch (const ConfigSourceError&) {
    }
  };
  for (size_t cut = 0; cut <= text.size(); ++cut) EXPECT_NO_THROW(attempt(text.substr(0, cut))) << "cut at " << cut;
  for (size_t at = 0; at < text.size(); ++at) {
    for (char replacement : {':', ' ', '\n', 'f', '.', '\0', '\xff'}) {
      std::string garbled = text;
      garbled[at] = replacement;
      EXPECT_NO_THROW(attempt(garbled)) << "byte " << at << " set to " << int(replacement);
    }
  }
}

// A function of another PCI segment is read from a dump (an import says it cannot place it), but no
// scenario location names one: this platform has one segment.
TEST(ConfigSource, LocationsCarryTheirDomain) {
  const auto functions = ParseLspciText(Dump("10000:e0:17.0 SATA controller", 64), "d");
  EXPECT_EQ(functions[0].location.domain, 0x10000u);
  EXPECT_EQ(SegmentLocationText(functions[0].location), "10000:e0:17.0");
  EXPECT_EQ(ParseLocationText("0000:00:1f.2"), (PciLocation{0, 0x1F, 2}));
  EXPECT_EQ(ParseLocationText("0001:00:1f.2"), std::nullopt);
  EXPECT_EQ(ParseLocationText("000:00:1f.2"), std::nullopt) << "a domain has at least 4 digits";
  EXPECT_THROW(FindConfigFunction(functions, {0xE0, 0x17, 0}, "d"), ConfigSourceError);
}

// Text and binary told apart by content: a configuration file always holds control bytes.
TEST(ConfigSource, TellsTextFromABinaryConfigurationFile) {
  const std::string text = Dump("00:1f.2 SATA", 64);
  EXPECT_TRUE(IsConfigText(std::vector<uint8_t>(text.begin(), text.end())));
  const std::vector<uint8_t> binary = {0x86, 0x80, 0x02, 0xA1, 0x07, 0x04, 0xB0, 0x02, 0x31, 0x01, 0x06, 0x01, 0, 0};
  EXPECT_FALSE(IsConfigText(binary));
  EXPECT_EQ(CheckBinaryConfig(binary, "c"), binary);
  EXPECT_THROW(CheckBinaryConfig({}, "c"), ConfigSourceError);
  EXPECT_THROW(CheckBinaryConfig(std::vector<uint8_t>(4097, 0), "c"), ConfigSourceError);
}

}  // namespace
}  // namespace s3sim::tool
