// SPDX-License-Identifier: BSD-2-Clause
// The PE32+ loader against the built SataS3Save.efi and against corrupted copies of it: what a load maps,
// zero-fills and protects, and that every malformed copy is refused with a message naming its fault,
// without a crash, an over-read or SMRAM pages left behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/loader/ModuleImage.h"
#include "sim/loader/PeFormat.h"
#include "sim/loader/PeImage.h"
#include "sim/memory/PhysicalMemory.h"
#include "tests/PeTestSupport.h"

namespace s3sim {
namespace {

using testing::PagePermissions;
using testing::ReadFileBytes;
using testing::TestSmram;

// The file is read once, on the first call, and kept for the whole run. The tests share these
// bytes through a const reference, so a test that wants to change the image has to copy them
// first.
const std::vector<uint8_t>& BuiltImage() {
  static const std::vector<uint8_t> bytes = ReadFileBytes(DefaultEfiImagePath());
  return bytes;
}

// Edits a copy of a well-formed image in place, one header field at a time. Offsets are found once, in
// the pristine image, so that an edit never depends on the fields an earlier edit broke.
class ImageMutator {
 public:
  // Walks the headers in file order, because each offset comes from the one before: e_lfanew gives
  // the file header, whose end gives the optional header, whose stated size gives the section
  // table. Reads go through Get, so an input too short for its headers throws std::out_of_range
  // here instead of producing a half-filled mutator.
  explicit ImageMutator(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {
    dos_ = Get<pe::DosHeader>(0);
    // e_lfanew points at the four-byte PE signature, and the file header starts right after it.
    file_offset_ = dos_.e_lfanew + sizeof(uint32_t);
    file_ = Get<pe::FileHeader>(file_offset_);
    optional_offset_ = file_offset_ + sizeof(pe::FileHeader);
    optional_ = Get<pe::OptionalHeader64>(optional_offset_);
    // The stored header size is used, not sizeof(OptionalHeader64), because the data directories
    // lie between the fixed part of the optional header and the section table.
    const uint64_t table = optional_offset_ + file_.size_of_optional_header;
    for (uint16_t i = 0; i < file_.number_of_sections; ++i) {
      const uint64_t offset = table + i * sizeof(pe::SectionHeader);
      sections_.push_back({offset, Get<pe::SectionHeader>(offset)});
    }
    // Reads all kDirectoryCount slots without consulting number_of_rva_and_sizes, so the input
    // image has to carry the full table.
    for (uint32_t i = 0; i < pe::kDirectoryCount; ++i) directories_[i] = Get<pe::DataDirectory>(DirectoryOffset(i));
    const pe::DataDirectory relocs = directories_[pe::kDirectoryBaseReloc];
    // The directory gives an RVA, but edits need a file offset, so the section holding it is
    // looked up. The test uses size_of_raw_data because only bytes stored in the file can be
    // edited. For example, with a section at RVA 0x5000 whose raw data starts at 0x3000, a
    // directory at RVA 0x5010 is found at file offset 0x3010.
    for (const auto& [offset, header] : sections_) {
      if (relocs.size != 0 && relocs.virtual_address >= header.virtual_address &&
          relocs.virtual_address < header.virtual_address + header.size_of_raw_data) {
        reloc_offset_ = header.pointer_to_raw_data + (relocs.virtual_address - header.virtual_address);
      }
    }
    if (reloc_offset_) {
      first_block_ = Get<pe::BaseRelocationBlock>(*reloc_offset_);
      // Entries are 16-bit words after the block header, with the type in the top 4 bits and the
      // offset within the page in the low 12. The scan stops at the first DIR64 entry and covers
      // the first block alone, so other entry types before it are skipped.
      for (uint64_t at = sizeof(first_block_); at < first_block_.block_size; at += sizeof(uint16_t)) {
        const uint16_t entry = Get<uint16_t>(*reloc_offset_ + at);
        if ((entry >> 12) == pe::kRelBasedDir64) {
          first_dir64_offset_ = *reloc_offset_ + at;
          first_dir64_entry_ = entry;
          break;
        }
      }
    }
  }

  // The pristine headers, for values derived from them.
  const pe::OptionalHeader64& optional() const { return optional_; }
  const pe::FileHeader& file() const { return file_; }
  const pe::SectionHeader& section(std::string_view name) const { return sections_.at(IndexOf(name)).second; }
  pe::DataDirectory DirectoryOf(uint32_t index) const { return directories_.at(index); }
  uint64_t pe_offset() const { return dos_.e_lfanew; }
  uint64_t size() const { return bytes_.size(); }
  // The first block of the relocation directory and its first DIR64 entry.
  pe::BaseRelocationBlock FirstRelocBlock() const {
    // Called for its check alone: it throws when no relocation block was found, so a caller never
    // gets the zeroed default as if it came from the image.
    RelocOffset();
    return first_block_;
  }
  uint16_t FirstDir64Entry() const {
    // Same guard as above, here for the DIR64 entry.
    FirstDir64Offset();
    return first_dir64_entry_;
  }

  // Field and Value are deduced separately so that a case can pass a plain int or size_t for a
  // narrower header field; Edit does the conversion.
  template <typename Field, typename Value>
  ImageMutator& Dos(Field pe::DosHeader::*field, Value value) {
    return Edit<pe::DosHeader>(0, field, value);
  }
  template <typename Field, typename Value>
  ImageMutator& File(Field pe::FileHeader::*field, Value value) {
    return Edit<pe::FileHeader>(file_offset_, field, value);
  }
  template <typename Field, typename Value>
  ImageMutator& Optional(Field pe::OptionalHeader64::*field, Value value) {
    return Edit<pe::OptionalHeader64>(optional_offset_, field, value);
  }
  template <typename Field, typename Value>
  ImageMutator& Section(std::string_view name, Field pe::SectionHeader::*field, Value value) {
    // The name is looked up in the headers saved at construction, so a section is still found
    // after its header in the buffer has been changed.
    return Edit<pe::SectionHeader>(sections_.at(IndexOf(name)).first, field, value);
  }
  // Replaces the address and the size together; passing 0, 0 makes the directory absent.
  ImageMutator& Directory(uint32_t index, uint32_t rva, uint32_t size) {
    return Put<pe::DataDirectory>(DirectoryOffset(index), {rva, size});
  }
  // Rewrites only the block's header. The entries behind it stay where they are, so a changed
  // block_size alters how many of them the loader takes to belong to the block.
  ImageMutator& RelocBlock(uint32_t page_rva, uint32_t block_size) {
    return Put<pe::BaseRelocationBlock>(RelocOffset(), {page_rva, block_size});
  }
  ImageMutator& Dir64Entry(uint16_t entry) { return Put<uint16_t>(FirstDir64Offset(), entry); }
  template <typename T>
  ImageMutator& Put(uint64_t offset, T value) {
    // memcpy is used because header offsets need not be aligned for T. There is no bounds check
    // here, so offset + sizeof(T) must lie within the current buffer; an edit that follows
    // Truncate has to keep to the shortened size.
    std::memcpy(bytes_.data() + offset, &value, sizeof(T));
    return *this;
  }
  ImageMutator& Truncate(size_t size) {
    bytes_.resize(size);
    return *this;
  }

  std::vector<uint8_t> Build() const { return bytes_; }

 private:
  template <typename T>
  T Get(uint64_t offset) const {
    // Checked against the current size of the buffer, so it also covers the reads Edit makes after
    // a Truncate.
    if (offset + sizeof(T) > bytes_.size()) throw std::out_of_range("pristine image too short");
    T value;
    std::memcpy(&value, bytes_.data() + offset, sizeof(T));
    return value;
  }
  template <typename Record, typename Field, typename Value>
  ImageMutator& Edit(uint64_t offset, Field Record::*field, Value value) {
    // The record is read back from the edited bytes, not from the saved pristine header, so
    // several edits to one header add up. Starting from the saved copy would undo the earlier
    // ones.
    Record record = Get<Record>(offset);
    // The cast narrows on purpose: for example, m.size() - 2 is 64 bits wide and e_lfanew is 32.
    record.*field = static_cast<Field>(value);
    return Put(offset, record);
  }
  size_t IndexOf(std::string_view name) const {
    for (size_t i = 0; i < sections_.size(); ++i) {
      // A section name fills 8 bytes and has no terminator when it uses all of them, so the length
      // is capped at 8.
      if (std::string_view(sections_[i].second.name, strnlen(sections_[i].second.name, 8)) == name) return i;
    }
    throw std::out_of_range("no section " + std::string(name));
  }
  uint64_t DirectoryOffset(uint32_t index) const {
    // The directories follow the fixed part of the optional header directly. With its 0x70 bytes
    // and 8 bytes per directory, index 5 lies 0x70 + 5 * 8 = 0x98 bytes into the optional header.
    return optional_offset_ + sizeof(pe::OptionalHeader64) + index * sizeof(pe::DataDirectory);
  }
  uint64_t RelocOffset() const {
    if (!reloc_offset_) throw std::out_of_range("pristine image has no relocation directory in a section");
    return *reloc_offset_;
  }
  uint64_t FirstDir64Offset() const {
    if (!first_dir64_offset_) throw std::out_of_range("pristine image has no DIR64 relocation in its first block");
    return *first_dir64_offset_;
  }

  // The only member that edits change. Those below are set in the constructor and then keep
  // describing the image as it was passed in.
  std::vector<uint8_t> bytes_;
  pe::DosHeader dos_{};
  uint64_t file_offset_ = 0;
  pe::FileHeader file_{};
  uint64_t optional_offset_ = 0;
  pe::OptionalHeader64 optional_{};
  // Each section header is paired with its own file offset, which is where Section writes the
  // edited header back.
  std::vector<std::pair<uint64_t, pe::SectionHeader>> sections_;
  std::array<pe::DataDirectory, pe::kDirectoryCount> directories_{};
  // Stays empty when the directory is absent or lies in no section's raw data; RelocOffset then
  // throws, so a case cannot silently edit the wrong bytes.
  std::optional<uint64_t> reloc_offset_;
  pe::BaseRelocationBlock first_block_{};
  std::optional<uint64_t> first_dir64_offset_;
  uint16_t first_dir64_entry_ = 0;
};

using O = pe::OptionalHeader64;
using F = pe::FileHeader;
using S = pe::SectionHeader;

// Each call parses a new copy, so the edits of one test or case do not reach another.
ImageMutator Pristine() { return ImageMutator(BuiltImage()); }

class PeLoaderTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so page counts and allocation failures start
  // afresh. Images are locals of the test body and are therefore destroyed before this allocator,
  // to which they return their pages.
  TestSmram smram_;
};

// A load maps what the file holds, zero-fills the rest over stale SMRAM, and needs no relocations when the
// pages it gets are the image's own ImageBase.
TEST_F(PeLoaderTest, LoadAtImageBaseMapsTheFileAndZeroFillsTheRest) {
  auto mutator = Pristine();
  // ImageBase is set to the address the allocator will hand out next, so the load needs no
  // adjustment. Were the two to differ, the load would be refused, since this same chain empties
  // the relocation directory and sets the stripped flag.
  const auto file = mutator.Optional(&O::image_base, smram_.NextAddress())
                        .Directory(pe::kDirectoryBaseReloc, 0, 0)
                        .File(&F::characteristics, mutator.file().characteristics | pe::kFileRelocsStripped)
                        .Build();
  // Parsed from the edited copy, because the mapped headers are compared with that copy byte for
  // byte.
  const PeHeaders headers = ReadPeHeaders(file);
  auto image = LoadPeImage(file, smram_);

  ASSERT_EQ(image->Base(), kSmramBase);
  EXPECT_EQ(image->Size(), headers.size_of_image);
  EXPECT_EQ(reinterpret_cast<uint64_t>(image->Entry()), image->Base() + headers.entry_rva);
  const uint8_t* mapped = Phys<uint8_t>(image->Base());
  EXPECT_EQ(std::memcmp(mapped, file.data(), headers.size_of_headers), 0);
  for (const PeSection& section : headers.sections) {
    SCOPED_TRACE(section.name);
    const uint8_t* at = mapped + section.rva;
    EXPECT_EQ(std::memcmp(at, file.data() + section.file_offset, section.file_size), 0);
    // Rounds the section's size up to a whole page, since the tail of its last page must be zero
    // too. A memory size of 0x1234 gives 0x1234 + 0xFFF = 0x2233, and masking the low 12 bits
    // leaves 0x2000.
    const uint64_t page_end = (uint64_t{section.memory_size} + kPageSize - 1) & ~(kPageSize - 1);
    for (uint64_t i = section.file_size; i < page_end; ++i) {
      ASSERT_EQ(at[i], 0) << "byte " << i << " past the file's data is not zero";
    }
  }
}

// The .data section of this image is larger in memory than in the file (its zero-initialised globals),
// which the test above relies on to show zero fill.
TEST_F(PeLoaderTest, BuiltImageHasDataTheFileDoesNotHold) {
  const PeHeaders headers = ReadPeHeaders(BuiltImage());
  bool any = false;
  for (const auto& section : headers.sections) any |= section.memory_size > section.file_size;
  EXPECT_TRUE(any);
}

TEST_F(PeLoaderTest, SectionsAreProtectedAsCodeOrDataAndRestoredWhenUnloaded) {
  const PeHeaders headers = ReadPeHeaders(BuiltImage());
  auto image = LoadPeImage(BuiltImage(), smram_);
  // Saved now because the pages are examined again after the image object is gone.
  const uint64_t base = image->Base();

  EXPECT_EQ(PagePermissions(base), "r--p") << "headers";
  for (const PeSection& section : headers.sections) {
    SCOPED_TRACE(section.name);
    // The strings have the form of /proc/self/maps: read, write and execute in positions 0 to 2,
    // then p for a private mapping. Each flag of the section turns on just its own letter.
    std::string expected = "r--p";
    if (section.Writable()) expected[1] = 'w';
    if (section.Executable()) expected[2] = 'x';
    // Protection is set per page, so each page is looked at, including a partly used last one: a
    // size of 0x1800 checks offsets 0 and 0x1000.
    for (uint64_t page = 0; page < section.memory_size; page += kPageSize) {
      EXPECT_EQ(PagePermissions(base + section.rva + page), expected);
    }
  }
  EXPECT_EQ(PagePermissions(reinterpret_cast<uint64_t>(image->Entry())), "r-xp");

  image.reset();
  EXPECT_EQ(smram_.OutstandingPages(), 0u);
  // Pages handed back must be writable and no longer executable, or the next load into them would
  // fault while copying its sections.
  for (uint64_t page = 0; page < headers.size_of_image; page += kPageSize) {
    EXPECT_EQ(PagePermissions(base + page), "rw-p") << "page " << page << " after unload";
  }
}

TEST_F(PeLoaderTest, WritingCodeFaults) {
  auto image = LoadPeImage(BuiltImage(), smram_);
  // volatile keeps the compiler from dropping a store whose result is never read.
  auto* entry = reinterpret_cast<volatile uint8_t*>(image->Entry());
  // The write runs in a child process, so the fault ends that process and not the test run. The
  // empty pattern accepts whatever the child prints.
  EXPECT_DEATH(*entry = 0xC3, "");
}

// Two loads are two modules in separate pages. A load into pages an unloaded image scribbled on starts
// from the file all the same: globals are never carried from one load to the next.
TEST_F(PeLoaderTest, EachLoadStartsFromTheFile) {
  const PeHeaders headers = ReadPeHeaders(BuiltImage());
  auto first = LoadPeImage(BuiltImage(), smram_);
  auto second = LoadPeImage(BuiltImage(), smram_);
  // Relies on the test allocator handing out rising addresses; the second image must begin at or
  // after the end of the first.
  EXPECT_GE(second->Base(), first->Base() + first->Size());

  const uint64_t reused_base = second->Base();
  std::vector<std::vector<uint8_t>> loaded_data;
  for (const PeSection& section : headers.sections) {
    if (!section.Writable()) continue;
    uint8_t* data = Phys<uint8_t>(reused_base + section.rva);
    // The reference is taken from memory after loading, not from the file, because relocation may
    // have changed pointers in the data. The third load gets the same base, so its relocated
    // values must match these exactly.
    loaded_data.emplace_back(data, data + section.memory_size);
    // Overwrites the zero-filled part as well as the bytes from the file, so a loader that skipped
    // either would leave 0x5A behind.
    std::memset(data, 0x5A, section.memory_size);
  }
  // Without a writable section the comparison loop below would check nothing and still pass.
  ASSERT_FALSE(loaded_data.empty()) << "the image has no writable section";
  second.reset();
  auto third = LoadPeImage(BuiltImage(), smram_);
  ASSERT_EQ(third->Base(), reused_base) << "the test allocator hands freed pages out again";

  // Advances only for writable sections, in the same order as the loop that filled loaded_data,
  // which keeps each section matched with its own snapshot.
  size_t next = 0;
  for (const PeSection& section : headers.sections) {
    if (!section.Writable()) continue;
    SCOPED_TRACE(section.name);
    const std::vector<uint8_t>& expected = loaded_data[next++];
    EXPECT_EQ(std::memcmp(Phys<uint8_t>(reused_base + section.rva), expected.data(), expected.size()), 0);
  }
}

TEST_F(PeLoaderTest, OutOfSmramIsRefused) {
  smram_.FailAllocations();
  // The message gives the size in pages: a SizeOfImage of 0x8000 would read as 8 pages.
  const std::string pages = std::to_string(ReadPeHeaders(BuiltImage()).size_of_image / kPageSize);
  try {
    LoadPeImage(BuiltImage(), smram_);
    FAIL() << "loaded without SMRAM";
  } catch (const ImageLoadError& error) {
    EXPECT_NE(std::string(error.what()).find("out of SMRAM: the image needs " + pages + " pages"), std::string::npos)
        << error.what();
  }
}

// One corrupted copy of the built image and the words its refusal must contain.
struct MalformedCase {
  const char* name;
  // Receives a fresh mutator over the built image, so a case can derive its bad value from the
  // real one, such as a section's address or the file size.
  std::function<void(ImageMutator&)> corrupt;
  // Matched as a substring of the error text. It ties the case to one particular check, so a
  // refusal for another reason fails the test.
  const char* message;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name; otherwise it
// would dump the raw bytes of the struct.
void PrintTo(const MalformedCase& c, std::ostream* os) { *os << c.name; }

// Each case breaks one rule and leaves the rest intact, so that the checks before the intended one
// still pass. In DirectoriesOverflowOptionalHeader, for instance, a header size of 0xE0 leaves
// 0xE0 - 0x70 = 0x70 bytes for directories, while 16 of them need 0x80. A new case needs a unique
// name, because the names become test names.
std::vector<MalformedCase> MalformedCases() {
  // For example, 0xFFFFFFF0 + 0x28 is 0x100000018, which cut to 32 bits is 0x18 and would look
  // like an end well inside the image.
  constexpr uint32_t kHuge = 0xFFFFFFF0;  // offsets and sizes that wrap a 32-bit sum
  return {
      // The file is not a PE image at all.
      {"DosMagic", [](auto& m) { m.Dos(&pe::DosHeader::e_magic, 0x5A4C); }, "instead of the DOS magic \"MZ\""},
      {"ShorterThanDosHeader", [](auto& m) { m.Truncate(0x20); },
       "DOS header at file offset 0x0 (0x40 bytes) runs past the end of the file (size 0x20)"},
      {"LfanewPastEnd", [](auto& m) { m.Dos(&pe::DosHeader::e_lfanew, m.size() - 2); },
       "runs past the end of the file"},
      {"LfanewWraps", [=](auto& m) { m.Dos(&pe::DosHeader::e_lfanew, kHuge); }, "PE signature (e_lfanew) at file offset 0xfffffff0"},
      {"PeSignature", [](auto& m) { m.template Put<uint32_t>(m.pe_offset(), 0x454E); }, "no PE signature"},
      // Not PE32+ for x86-64, or not an image.
      {"MachineI386", [](auto& m) { m.File(&F::machine, 0x14C); }, "machine 0x14c is not x86-64"},
      {"NotExecutable", [](auto& m) { m.File(&F::characteristics, m.file().characteristics & ~pe::kFileExecutableImage); },
       "not an executable image"},
      {"OptionalMagicPe32", [](auto& m) { m.Optional(&O::magic, 0x10B); }, "magic 0x10b is not PE32+"},
      {"OptionalHeaderTooSmall", [](auto& m) { m.File(&F::size_of_optional_header, 0x10); },
       "smaller than the 0x70 bytes of a PE32+ optional header"},
      {"DirectoriesOverflowOptionalHeader", [](auto& m) { m.File(&F::size_of_optional_header, 0xE0); },
       "NumberOfRvaAndSizes 16 needs 0x80 bytes"},
      {"DirectoryCountWraps", [](auto& m) { m.Optional(&O::number_of_rva_and_sizes, 0xFFFFFFFF); },
       "NumberOfRvaAndSizes 4294967295"},
      {"SubsystemApplication", [](auto& m) { m.Optional(&O::subsystem, 10); },
       "subsystem 10 (EFI application) is not an EFI boot service driver (11)"},
      {"SubsystemRuntimeDriver", [](auto& m) { m.Optional(&O::subsystem, 12); }, "subsystem 12 (EFI runtime driver)"},
      // Layout fields that would make protections inexact or the mapping inconsistent.
      {"SectionAlignmentBelowPage", [](auto& m) { m.Optional(&O::section_alignment, 0x200); },
       "SectionAlignment 0x200 is not a multiple of the 4 KiB page"},
      {"SectionAlignmentZero", [](auto& m) { m.Optional(&O::section_alignment, 0); }, "SectionAlignment 0x0"},
      {"FileAlignmentNotPowerOfTwo", [](auto& m) { m.Optional(&O::file_alignment, 0x300); },
       "FileAlignment 0x300 is not a power of two"},
      {"FileAlignmentZero", [](auto& m) { m.Optional(&O::file_alignment, 0); }, "FileAlignment 0x0"},
      {"SizeOfImageNotPageMultiple", [](auto& m) { m.Optional(&O::size_of_image, m.optional().size_of_image + 1); },
       "is not a non-zero multiple of SectionAlignment"},
      {"SizeOfImageShortOfLastSection",
       [](auto& m) { m.Optional(&O::size_of_image, m.section(".reloc").virtual_address); },
       "section .reloc (RVA"},
      {"SizeOfHeadersShortOfSectionTable", [](auto& m) { m.Optional(&O::size_of_headers, 0x100); },
       "does not cover the section table"},
      {"SizeOfHeadersPastFile", [](auto& m) { m.Optional(&O::size_of_headers, kHuge); },
       "headers up to SizeOfHeaders at file offset 0x0 (0xfffffff0 bytes) runs past the end of the file"},
      {"SizeOfHeadersOverFirstSection", [](auto& m) { m.Optional(&O::size_of_headers, m.section(".text").virtual_address + 8); },
       "overlaps the headers"},
      {"SectionTablePastFile", [](auto& m) { m.File(&F::number_of_sections, 0xFFFF); },
       "section table of 65535 sections"},
      {"NoSections", [](auto& m) { m.File(&F::number_of_sections, 0); }, "the image has no sections"},
      // Sections outside the image or the file, misplaced, or overlapping.
      {"SectionPastImage", [](auto& m) { m.Section(".data", &S::virtual_address, m.optional().size_of_image); },
       "lies outside the image"},
      {"SectionSizeWraps", [=](auto& m) { m.Section(".data", &S::virtual_size, kHuge); }, "lies outside the image"},
      {"RawDataPastFile", [](auto& m) { m.Section(".text", &S::pointer_to_raw_data, m.size() - 16); },
       "section .text raw data"},
      {"RawSizeWraps", [=](auto& m) { m.Section(".text", &S::size_of_raw_data, kHuge); },
       "runs past the end of the file"},
      {"SectionUnaligned", [](auto& m) { m.Section(".data", &S::virtual_address, m.section(".data").virtual_address + 0x10); },
       "is not aligned to SectionAlignment"},
      {"SectionsOverlap", [](auto& m) { m.Section(".data", &S::virtual_address, m.section(".text").virtual_address); },
       "overlap"},
      {"WritableCode", [](auto& m) { m.Section(".text", &S::characteristics, m.section(".text").characteristics | pe::kSectionMemWrite); },
       "both writable and executable"},
      // An entry that is not code.
      {"EntryInData", [](auto& m) { m.Optional(&O::address_of_entry_point, m.section(".data").virtual_address); },
       "is not inside an executable section"},
      {"EntryPastImage", [=](auto& m) { m.Optional(&O::address_of_entry_point, kHuge); }, "entry point RVA 0xfffffff0"},
      {"CodeNotExecutable",
       [](auto& m) { m.Section(".text", &S::characteristics, m.section(".text").characteristics & ~pe::kSectionMemExecute); },
       "is not inside an executable section"},
      // Directories: imports are refused, the rest must lie inside the image (or the file).
      {"Imports", [](auto& m) { m.Directory(pe::kDirectoryImport, m.section(".data").virtual_address, 0x28); },
       "imports from other modules (its import directory at RVA"},
      {"DelayImports", [](auto& m) { m.Directory(pe::kDirectoryDelayImport, m.section(".data").virtual_address, 0x20); },
       "imports from other modules (its delay import directory at RVA"},
      {"DebugDirectoryPastImage", [](auto& m) { m.Directory(pe::kDirectoryDebug, m.optional().size_of_image, 0x1C); },
       "debug directory at RVA"},
      {"DirectoryWraps", [=](auto& m) { m.Directory(pe::kDirectoryTls, kHuge, 0x28); }, "TLS directory at RVA 0xfffffff0 (0x28 bytes) lies outside the image"},
      {"SecurityDirectoryPastFile", [](auto& m) { m.Directory(pe::kDirectorySecurity, m.size() - 4, 8); },
       "security directory at file offset"},
      // Relocations that are missing or malformed; the image is never loaded at its ImageBase here.
      {"NoRelocationDirectory", [](auto& m) { m.Directory(pe::kDirectoryBaseReloc, 0, 0); },
       "it has no base relocation directory"},
      {"RelocsStripped", [](auto& m) { m.File(&F::characteristics, m.file().characteristics | pe::kFileRelocsStripped); },
       "IMAGE_FILE_RELOCS_STRIPPED is set"},
      {"RelocBlockSizeZero", [](auto& m) { m.RelocBlock(m.FirstRelocBlock().page_rva, 0); }, "has size 0x0"},
      {"RelocBlockSizeOdd", [](auto& m) { m.RelocBlock(m.FirstRelocBlock().page_rva, 9); }, "has size 0x9"},
      {"RelocBlockPastDirectory",
       [](auto& m) { m.RelocBlock(m.FirstRelocBlock().page_rva, m.DirectoryOf(pe::kDirectoryBaseReloc).size + 2); },
       "runs past the end of the base relocation directory"},
      {"RelocDirectoryShorterThanBlockHeader",
       [](auto& m) { m.Directory(pe::kDirectoryBaseReloc, m.DirectoryOf(pe::kDirectoryBaseReloc).virtual_address, 4); },
       "block header at RVA"},
      {"RelocBlockPageOutsideImage", [](auto& m) { m.RelocBlock(m.optional().size_of_image, m.FirstRelocBlock().block_size); },
       "outside the image"},
      {"RelocTargetStraddlesImageEnd",
       [](auto& m) {
         // The page itself is valid, being the last of the image, so only the entry is at fault.
         // 0xAFFC is type 10 (DIR64) at page offset 0xFFC, which puts the target at SizeOfImage -
         // 4: four of its 8 bytes fall past the end.
         m.RelocBlock(m.optional().size_of_image - 0x1000, m.FirstRelocBlock().block_size).Dir64Entry(0xAFFC);
       },
       "DIR64 relocation of the 8 bytes at RVA"},
      {"RelocTypeHighLow", [](auto& m) { m.Dir64Entry(static_cast<uint16_t>(0x3000 | (m.FirstDir64Entry() & 0xFFF))); },
       "base relocation type 3"},
      // A copy cut short.
      {"Truncated", [](auto& m) { m.Truncate(m.size() - 1); }, "runs past the end of the file"},
  };
}

// A separate fixture because TEST_P needs a parameterised base class; each case gets its own
// allocator, so the page count after a refusal belongs to that case alone.
class MalformedImageTest : public ::testing::TestWithParam<MalformedCase> {
 protected:
  TestSmram smram_;
};

TEST_P(MalformedImageTest, IsRefusedWithItsFault) {
  auto mutator = Pristine();
  GetParam().corrupt(mutator);
  const std::vector<uint8_t> file = mutator.Build();
  // Only ImageLoadError counts as a refusal. Any other exception leaves the test body and
  // GoogleTest reports it as a failure.
  try {
    auto image = LoadPeImage(file, smram_);
    FAIL() << "loaded at " << std::hex << image->Base();
  } catch (const ImageLoadError& error) {
    EXPECT_NE(std::string(error.what()).find(GetParam().message), std::string::npos) << error.what();
  }
  EXPECT_EQ(smram_.OutstandingPages(), 0u) << "a refused load must give its SMRAM pages back";
}

// The generator replaces the default numeric suffix with the case's name, which GoogleTest
// requires to be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Corruptions, MalformedImageTest, ::testing::ValuesIn(MalformedCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Every prefix of the file short of its last section's data is refused for running past its end: no
// check reads beyond what it was given.
TEST_F(PeLoaderTest, EveryTruncationIsRefused) {
  const auto& full = BuiltImage();
  uint64_t data_end = 0;
  for (const PeSection& section : ReadPeHeaders(full).sections) {
    // Takes the furthest end of raw data, since sections need not be stored in order; the sum is
    // made in 64 bits so that it cannot wrap. Prefixes that reach this point are not tried,
    // because bytes after the last section's data need not be missed by a load.
    data_end = std::max<uint64_t>(data_end, uint64_t{section.file_offset} + section.file_size);
  }
  ASSERT_LE(data_end, full.size());
  for (size_t size = 0; size < data_end; ++size) {
    // Each prefix gets a vector of its own, not a shorter view of the full image, so a read past
    // the end would leave the vector's contents instead of quietly finding the real next bytes.
    const std::vector<uint8_t> prefix(full.begin(), full.begin() + static_cast<ptrdiff_t>(size));
    try {
      LoadPeImage(prefix, smram_);
      FAIL() << "a " << size << "-byte prefix loaded";
    } catch (const ImageLoadError& error) {
      // ASSERT stops at the first bad size; the loop runs once per byte, and one broken check
      // could otherwise report thousands of failures.
      ASSERT_NE(std::string(error.what()).find("runs past the end of the file"), std::string::npos)
          << size << ": " << error.what();
    }
  }
  EXPECT_EQ(smram_.OutstandingPages(), 0u);
}

// Each header byte set to each of a few hostile values: the copy is loaded or refused with an
// ImageLoadError, never anything worse, and SMRAM is given back either way.
TEST_F(PeLoaderTest, HeaderByteCorruptionNeverCrashes) {
  const auto& full = BuiltImage();
  const PeHeaders headers = ReadPeHeaders(full);
  size_t refused = 0;
  for (size_t offset = 0; offset < headers.size_of_headers; ++offset) {
    // The values clear the byte, set all bits but the top one, or set them all. In the high byte
    // of a 32-bit field, 0x7F gives at least 0x7F000000 and 0xFF at least 0xFF000000, which
    // exercises both large and wrapping sizes.
    for (uint8_t value : {uint8_t{0x00}, uint8_t{0x7F}, uint8_t{0xFF}}) {
      std::vector<uint8_t> copy = full;
      // Writing the value already there would only load the unmodified image again.
      if (copy[offset] == value) continue;
      copy[offset] = value;
      try {
        // A successful load returns a temporary that is destroyed at the end of this statement, so
        // the page count below must be zero whether the copy was accepted or refused.
        LoadPeImage(copy, smram_);
      } catch (const ImageLoadError&) {
        ++refused;
      }
      ASSERT_EQ(smram_.OutstandingPages(), 0u) << "offset " << offset;
    }
  }
  // Shows that the loop reached the loader's checks; a run in which no copy was refused would
  // otherwise pass.
  EXPECT_GT(refused, 0u);
}

}  // namespace
}  // namespace s3sim
