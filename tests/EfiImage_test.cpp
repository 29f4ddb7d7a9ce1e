// SPDX-License-Identifier: BSD-2-Clause
// SataS3Save.efi as an outside PE reader sees it. Debian's pefile, which this project did not write, reads
// the built file: it must be a PE32+ EFI boot service driver for x86-64 with its entry in code, base
// relocations, no link time, and nothing imported, unwound or debugged. The same reader rebases the image, and our
// loader's copy must match its result byte for byte, which checks our relocation walk against another's.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "sim/loader/ModuleImage.h"
#include "sim/memory/PhysicalMemory.h"
#include "tests/PeTestSupport.h"

namespace s3sim {
namespace {

using testing::ProcessResult;
using testing::RunProcess;
using testing::TestSmram;

// Debian installs pefile for the system interpreter; a python3 found earlier on PATH (a virtual
// environment, a version manager's shim) may not see it.
constexpr const char* kPython = "/usr/bin/python3";

// Prints one fact per line: "key value...". With a second argument, also the image rebased to that
// address, one "mapped NAME RVA HEX" line per section holding its bytes in memory.
constexpr const char* kPeFacts = R"(
import sys
import pefile

pe = pefile.PE(sys.argv[1])
fh, oh = pe.FILE_HEADER, pe.OPTIONAL_HEADER
print("machine", hex(fh.Machine))
print("characteristics", hex(fh.Characteristics))
print("timestamp", fh.TimeDateStamp)
print("magic", hex(oh.Magic))
print("subsystem", oh.Subsystem)
print("entry", hex(oh.AddressOfEntryPoint))
print("section_alignment", hex(oh.SectionAlignment))
for name in ("IMPORT", "DELAY_IMPORT", "BASERELOC", "EXCEPTION", "DEBUG"):
    d = oh.DATA_DIRECTORY[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_" + name]]
    print("directory_size", name, d.Size)
print("imported_modules", len(getattr(pe, "DIRECTORY_ENTRY_IMPORT", [])))
print("dir64_relocations", sum(1 for block in getattr(pe, "DIRECTORY_ENTRY_BASERELOC", [])
                               for entry in block.entries if entry.type == 10))
for s in pe.sections:
    print("section", s.Name.rstrip(b"\0").decode(), hex(s.VirtualAddress), hex(s.Misc_VirtualSize),
          hex(s.Characteristics))
if len(sys.argv) > 2:
    pe.relocate_image(int(sys.argv[2], 0))
    for s in pe.sections:
        size = s.Misc_VirtualSize or s.SizeOfRawData
        data = s.get_data()[:min(s.SizeOfRawData, size)]
        print("mapped", s.Name.rstrip(b"\0").decode(), hex(s.VirtualAddress),
              (data + b"\0" * (size - len(data))).hex())
)";

struct PeFacts {
  std::map<std::string, std::string> values;             // single-valued facts
  std::map<std::string, uint64_t> directory_sizes;       // by pefile's directory name
  struct Section {
    std::string name;
    uint64_t rva = 0;
    uint64_t size = 0;
    uint64_t characteristics = 0;
  };
  std::vector<Section> sections;
  std::vector<std::pair<uint64_t, std::vector<uint8_t>>> mapped;  // rva, bytes in memory

  uint64_t Number(const std::string& key) const { return std::stoull(values.at(key), nullptr, 0); }
};

PeFacts ReadFacts(const std::vector<std::string>& extra_args = {}) {
  std::vector<std::string> argv = {kPython, "-c", kPeFacts, DefaultEfiImagePath()};
  argv.insert(argv.end(), extra_args.begin(), extra_args.end());
  const ProcessResult result = RunProcess(argv);
  if (result.exit_code != 0) {
    ADD_FAILURE() << "pefile could not read the image (exit " << result.exit_code << "): " << result.output;
    return {};
  }
  PeFacts facts;
  std::istringstream lines(result.output);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string key;
    fields >> key;
    if (key == "directory_size") {
      std::string name;
      uint64_t size = 0;
      fields >> name >> size;
      facts.directory_sizes[name] = size;
    } else if (key == "section") {
      PeFacts::Section section;
      std::string rva, size, characteristics;
      fields >> section.name >> rva >> size >> characteristics;
      section.rva = std::stoull(rva, nullptr, 0);
      section.size = std::stoull(size, nullptr, 0);
      section.characteristics = std::stoull(characteristics, nullptr, 0);
      facts.sections.push_back(section);
    } else if (key == "mapped") {
      std::string name, rva, hex;
      fields >> name >> rva >> hex;
      std::vector<uint8_t> bytes;
      for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
      facts.mapped.emplace_back(std::stoull(rva, nullptr, 0), std::move(bytes));
    } else {
      std::string value;
      fields >> value;
      facts.values[key] = value;
    }
  }
  return facts;
}

TEST(EfiImageTest, IsAnX64EfiBootServiceDriverWithRelocationsAndNoImports) {
  const PeFacts facts = ReadFacts();
  ASSERT_FALSE(facts.values.empty());

  EXPECT_EQ(facts.Number("machine"), 0x8664u);
  EXPECT_EQ(facts.Number("magic"), 0x20Bu) << "PE32+";
  EXPECT_EQ(facts.Number("subsystem"), 11u) << "EFI boot service driver";
  EXPECT_EQ(facts.Number("characteristics") & 0x2000, 0u) << "an EFI driver is not a DLL";
  EXPECT_EQ(facts.Number("section_alignment"), 0x1000u) << "code and data are protected page by page";
  EXPECT_EQ(facts.Number("timestamp"), 0u) << "no link time: two builds of one tree are the same bytes";

  EXPECT_EQ(facts.directory_sizes.at("IMPORT"), 0u);
  EXPECT_EQ(facts.directory_sizes.at("DELAY_IMPORT"), 0u);
  EXPECT_EQ(facts.Number("imported_modules"), 0u);
  EXPECT_NE(facts.directory_sizes.at("BASERELOC"), 0u);
  EXPECT_GT(facts.Number("dir64_relocations"), 0u);
  EXPECT_EQ(facts.directory_sizes.at("EXCEPTION"), 0u) << "no unwind tables in SMRAM";
  EXPECT_EQ(facts.directory_sizes.at("DEBUG"), 0u) << "no debug directory in a shipped image";

  const uint64_t entry = facts.Number("entry");
  bool entry_in_code = false;
  for (const auto& section : facts.sections) {
    SCOPED_TRACE(section.name);
    const bool executable = (section.characteristics & 0x20000000) != 0;
    const bool writable = (section.characteristics & 0x80000000) != 0;
    EXPECT_FALSE(executable && writable);
    EXPECT_NE(section.name, ".pdata");
    EXPECT_NE(section.name, ".xdata");
    entry_in_code |= executable && entry >= section.rva && entry < section.rva + section.size;
  }
  EXPECT_TRUE(entry_in_code) << "entry RVA " << std::hex << entry;
}

// Our loader's mapping of every section equals pefile's rebased image at the same address.
TEST(EfiImageTest, LoaderRelocatesAsAnIndependentReaderDoes) {
  TestSmram smram;
  const std::vector<uint8_t> file = testing::ReadFileBytes(DefaultEfiImagePath());
  auto image = LoadPeImage(file, smram);
  const PeFacts facts = ReadFacts({std::to_string(image->Base())});
  ASSERT_FALSE(facts.mapped.empty());
  for (const auto& [rva, bytes] : facts.mapped) {
    SCOPED_TRACE(rva);
    ASSERT_LE(rva + bytes.size(), image->Size());
    const uint8_t* loaded = Phys<uint8_t>(image->Base() + rva);
    for (size_t i = 0; i < bytes.size(); ++i) {
      ASSERT_EQ(loaded[i], bytes[i]) << "at RVA 0x" << std::hex << rva + i;
    }
  }
}

}  // namespace
}  // namespace s3sim
