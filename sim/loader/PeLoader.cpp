// SPDX-License-Identifier: BSD-2-Clause
// The platform's PE32+ loader: checks an image's headers, maps its sections into SMRAM pages the SMM core
// hands out, applies its base relocations, and protects each section as code or data.
//
// The file is outside input: every read of it goes through FileReader, whose one bounds check is written
// so that it cannot overflow, and every refusal names what was being read and why it is wrong. The same
// check guards the relocation walk over the mapped copy.
#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "sim/loader/ModuleImage.h"
#include "sim/loader/PeFormat.h"
#include "sim/loader/PeImage.h"
#include "sim/memory/PhysicalMemory.h"
#include "sim/memory/Violations.h"

namespace s3sim {
namespace {

// Rejects an image by throwing, so the load unwinds from wherever the fault is found. Anything
// acquired before a call to it must therefore already belong to an object whose destructor
// releases it.
[[noreturn]] void Refuse(const std::string& message) { throw ImageLoadError(message); }

// True when [offset, offset + length) lies inside [0, limit). Written as length <= limit - offset so
// that an offset or length near 2^64 cannot wrap around and pass.
constexpr bool Within(uint64_t offset, uint64_t length, uint64_t limit) {
  // The left test runs first and keeps limit - offset from going below zero. With limit 0x1000,
  // offset 0xFFD leaves 3 bytes, so a 4-byte field fails, while a zero length at offset == limit
  // passes.
  return offset <= limit && length <= limit - offset;
}
static_assert(Within(0xFFC, 4, 0x1000) && !Within(0xFFD, 4, 0x1000), "last fitting and first overhanging field");
static_assert(!Within(8, UINT64_MAX, 0x1000) && !Within(UINT64_MAX, 2, 0x1000), "no wrap-around");

// The mask works because the page size is a power of two: 0x1001 becomes 0x2000, while 0 and
// 0x1000 stay as they are. Callers here pass 32-bit header values widened to 64 bits, so the
// addition cannot wrap.
constexpr uint64_t RoundUpToPage(uint64_t value) { return (value + kPageSize - 1) & ~(kPageSize - 1); }

// Holds a view of the file and no copy, so the caller's buffer has to outlive it. Read goes
// through Bytes, so an offset taken from the file can be passed in untested. The header code also
// calls Bytes and drops the result just to check that a whole range exists.
class FileReader {
 public:
  explicit FileReader(std::span<const uint8_t> file) : file_(file) {}

  uint64_t size() const { return file_.size(); }

  // The `length` bytes at `offset`, or a refusal naming `what` when they are not all in the file.
  std::span<const uint8_t> Bytes(uint64_t offset, uint64_t length, std::string_view what) const {
    if (!Within(offset, length, file_.size())) {
      Refuse(std::string(what) + " at file offset " + HexString(offset) + " (" + HexString(length) +
             " bytes) runs past the end of the file (size " + HexString(file_.size()) + ")");
    }
    return file_.subspan(offset, length);
  }

  // A record copied out of the file: the file gives no alignment guarantee.
  template <typename T>
  T Read(uint64_t offset, std::string_view what) const {
    // Filling an object with raw bytes is defined only for trivially copyable types, so other
    // record types fail to compile here.
    static_assert(std::is_trivially_copyable_v<T>);
    T value;
    std::memcpy(&value, Bytes(offset, sizeof(T), what).data(), sizeof(T));
    return value;
  }

 private:
  std::span<const uint8_t> file_;
};

// A section name as text: up to the first NUL, with anything unprintable shown as '?', since the name
// ends up in messages.
std::string SectionName(const pe::SectionHeader& header) {
  // A name that fills its field has no NUL, so the loop is bounded by the array and not by a
  // terminator. Bytes from 0x80 up become '?' whether char is signed or not.
  std::string name;
  for (char c : header.name) {
    if (c == '\0') break;
    name += (c >= 0x20 && c < 0x7F) ? c : '?';
  }
  return name.empty() ? std::string("(unnamed)") : name;
}

// Serves only to word the refusal in ReadPeHeaders; which subsystem is accepted is decided there.
const char* SubsystemName(uint16_t subsystem) {
  switch (subsystem) {
    case 1: return "native";
    case 2: return "Windows GUI";
    case 3: return "Windows console";
    case 10: return "EFI application";
    case 11: return "EFI boot service driver";
    case 12: return "EFI runtime driver";
    case 13: return "EFI ROM";
    default: return "unknown";
  }
}

std::string DirectoryText(uint32_t index, const pe::DataDirectory& directory) {
  return std::string(pe::DirectoryName(index)) + " directory at RVA " + HexString(directory.virtual_address) + " (" +
         HexString(directory.size) + " bytes)";
}

// Appends each section to headers.sections in table order, then looks for overlaps among them. The
// caller must already have stored section_alignment, size_of_headers and size_of_image, with
// section_alignment nonzero because it is a divisor here.
void CheckSections(PeHeaders& headers, const FileReader& reader, uint64_t table_offset, uint16_t count) {
  for (uint16_t i = 0; i < count; ++i) {
    const auto header = reader.Read<pe::SectionHeader>(
        table_offset + uint64_t{i} * sizeof(pe::SectionHeader), "section header " + std::to_string(i));
    PeSection section;
    section.name = SectionName(header);
    section.rva = header.virtual_address;
    // With both sizes at 0 the section occupies nothing: it stays in the list, but the overlap
    // check, the copy and the protection step pass over it.
    section.memory_size = header.virtual_size != 0 ? header.virtual_size : header.size_of_raw_data;
    section.file_offset = header.pointer_to_raw_data;
    // Raw data is usually padded to FileAlignment and can be longer than the section: VirtualSize
    // 0x123 with SizeOfRawData 0x200 copies 0x123 bytes. With 0x3000 against 0x200 only 0x200
    // bytes are copied, and the rest keeps the zeroes LoadPeImage wrote.
    section.file_size = std::min(header.size_of_raw_data, section.memory_size);
    section.characteristics = header.characteristics;
    const std::string what = "section " + section.name;

    if (section.rva % headers.section_alignment != 0) {
      Refuse(what + " at RVA " + HexString(section.rva) + " is not aligned to SectionAlignment " +
             HexString(headers.section_alignment));
    }
    // Together with the alignment check this keeps the section off the last header page: a
    // page-aligned RVA not below a SizeOfHeaders of 0x400 is at least 0x1000. LoadPeImage can
    // therefore round the header protection up to a whole page without touching a section.
    if (section.rva < headers.size_of_headers) {
      Refuse(what + " at RVA " + HexString(section.rva) + " overlaps the headers (SizeOfHeaders " +
             HexString(headers.size_of_headers) + ")");
    }
    // SizeOfImage is a multiple of the page, so when the exact end fits, the page-rounded end used
    // for protection fits too.
    if (!Within(section.rva, section.memory_size, headers.size_of_image)) {
      Refuse(what + " (RVA " + HexString(section.rva) + ", " + HexString(section.memory_size) +
             " bytes) lies outside the image (SizeOfImage " + HexString(headers.size_of_image) + ")");
    }
    // The whole raw range must exist even if only part of it is copied. This bounds the source of
    // the section memcpy in LoadPeImage, since file_size never exceeds SizeOfRawData. A section
    // without raw data may carry any file pointer.
    if (header.size_of_raw_data != 0) {
      reader.Bytes(header.pointer_to_raw_data, header.size_of_raw_data, what + " raw data");
    }
    if (section.Executable() && section.Writable()) {
      Refuse(what + " is both writable and executable: its pages can be protected neither as code nor as data");
    }
    headers.sections.push_back(std::move(section));
  }

  // Protections are set page by page, so two sections must not share a page either.
  std::vector<const PeSection*> by_address;
  // The pointers stay valid because the vector has stopped growing. Empty sections own no page, so
  // they may share an RVA with a neighbour.
  for (const auto& section : headers.sections) {
    if (section.memory_size != 0) by_address.push_back(&section);
  }
  std::sort(by_address.begin(), by_address.end(), [](auto* a, auto* b) { return a->rva < b->rva; });
  // Once sorted by RVA, comparing neighbours is enough. A section at 0x1000 with 0x1001 bytes
  // takes the pages up to 0x3000, so a next one at 0x2000 is refused. The sum is made in 64 bits
  // and cannot wrap.
  for (size_t i = 1; i < by_address.size(); ++i) {
    const PeSection& low = *by_address[i - 1];
    const PeSection& high = *by_address[i];
    if (uint64_t{low.rva} + RoundUpToPage(low.memory_size) > high.rva) {
      Refuse("sections " + low.name + " (RVA " + HexString(low.rva) + ", " + HexString(low.memory_size) +
             " bytes) and " + high.name + " (RVA " + HexString(high.rva) + ") overlap");
    }
  }
}

// Imports are refused because this loader binds none. The second loop checks ranges, not contents;
// ApplyRelocations depends on it, as it tests its blocks against the directory size alone.
void CheckDirectories(const PeHeaders& headers, uint64_t file_size) {
  for (uint32_t index : {pe::kDirectoryImport, pe::kDirectoryDelayImport}) {
    const auto& directory = headers.Directory(index);
    if (directory.size != 0) {
      Refuse("the image imports from other modules (its " + DirectoryText(index, directory) +
             " is not empty): an SMM driver must carry everything it calls");
    }
  }
  for (uint32_t index = 0; index < pe::kDirectoryCount; ++index) {
    const auto& directory = headers.Directory(index);
    // Size 0 means absent, whatever the address field holds; Relocatable uses the same test.
    if (directory.size == 0) continue;
    if (index == pe::kDirectorySecurity) {
      // The certificate table is addressed by file offset and is never mapped.
      if (!Within(directory.virtual_address, directory.size, file_size)) {
        Refuse("security directory at file offset " + HexString(directory.virtual_address) + " (" +
               HexString(directory.size) + " bytes) runs past the end of the file (size " + HexString(file_size) + ")");
      }
    } else if (!Within(directory.virtual_address, directory.size, headers.size_of_image)) {
      Refuse(DirectoryText(index, directory) + " lies outside the image (SizeOfImage " +
             HexString(headers.size_of_image) + ")");
    }
  }
}

}  // namespace

// Follows the chain from DOS header to PE signature, file header, optional header and section
// table, each offset derived from the one before. Order matters: alignments and SizeOfImage are
// validated before they serve as divisors or limits, and the sections are collected before the
// entry test searches them.
PeHeaders ReadPeHeaders(std::span<const uint8_t> file) {
  const FileReader reader(file);
  PeHeaders headers;

  const auto dos = reader.Read<pe::DosHeader>(0, "DOS header");
  if (dos.e_magic != pe::kDosMagic) {
    Refuse("not a PE image: the file starts with " + HexString(dos.e_magic) + " instead of the DOS magic \"MZ\"");
  }
  // The signature read below proves that this offset lies in the file, so the sums built on it
  // cannot wrap.
  const uint64_t pe_offset = dos.e_lfanew;
  const uint32_t signature = reader.Read<uint32_t>(pe_offset, "PE signature (e_lfanew)");
  if (signature != pe::kPeSignature) {
    Refuse("no PE signature at file offset " + HexString(pe_offset) + " (e_lfanew): found " + HexString(signature));
  }

  const uint64_t file_header_offset = pe_offset + sizeof(uint32_t);
  const auto file_header = reader.Read<pe::FileHeader>(file_header_offset, "COFF file header");
  if (file_header.machine != pe::kMachineAmd64) {
    Refuse("machine " + HexString(file_header.machine) + " is not x86-64 (0x8664)");
  }
  if ((file_header.characteristics & pe::kFileExecutableImage) == 0) {
    Refuse("not an executable image: IMAGE_FILE_EXECUTABLE_IMAGE is clear in characteristics " +
           HexString(file_header.characteristics));
  }
  headers.file_characteristics = file_header.characteristics;

  const uint64_t optional_offset = file_header_offset + sizeof(pe::FileHeader);
  const uint16_t optional_size = file_header.size_of_optional_header;
  // Besides making sure the fixed part is there, this keeps the later subtractions of its size
  // from going below zero. A larger size is normal, since the data directories follow the fixed
  // part.
  if (optional_size < sizeof(pe::OptionalHeader64)) {
    Refuse("optional header of " + HexString(optional_size) + " bytes (SizeOfOptionalHeader) is smaller than the " +
           HexString(sizeof(pe::OptionalHeader64)) + " bytes of a PE32+ optional header");
  }
  reader.Bytes(optional_offset, optional_size, "optional header");
  const auto optional = reader.Read<pe::OptionalHeader64>(optional_offset, "optional header");
  if (optional.magic != pe::kOptionalMagicPe32Plus) {
    Refuse("optional header magic " + HexString(optional.magic) + " is not PE32+ (0x20b)");
  }
  // The product is made in 64 bits so that a huge count cannot wrap to a small one. A 240-byte
  // optional header leaves 128 bytes after the fixed 112, room for 16 directories of 8 bytes; a
  // count of 17 is refused.
  const uint64_t directory_bytes = uint64_t{optional.number_of_rva_and_sizes} * sizeof(pe::DataDirectory);
  if (directory_bytes > optional_size - sizeof(pe::OptionalHeader64)) {
    Refuse("NumberOfRvaAndSizes " + std::to_string(optional.number_of_rva_and_sizes) + " needs " +
           HexString(directory_bytes) + " bytes of data directories but the optional header has room for " +
           HexString(optional_size - sizeof(pe::OptionalHeader64)));
  }
  // Surplus directories had to fit above but are not read; the cap keeps the index inside the
  // array.
  const uint32_t directory_count = std::min<uint32_t>(optional.number_of_rva_and_sizes, pe::kDirectoryCount);
  for (uint32_t i = 0; i < directory_count; ++i) {
    headers.directories[i] = reader.Read<pe::DataDirectory>(
        optional_offset + sizeof(pe::OptionalHeader64) + uint64_t{i} * sizeof(pe::DataDirectory),
        std::string(pe::DirectoryName(i)) + " data directory");
  }

  if (optional.subsystem != pe::kSubsystemEfiBootServiceDriver) {
    Refuse("subsystem " + std::to_string(optional.subsystem) + " (" + SubsystemName(optional.subsystem) +
           ") is not an EFI boot service driver (11)");
  }
  headers.subsystem = optional.subsystem;
  headers.image_base = optional.image_base;
  headers.entry_rva = optional.address_of_entry_point;

  // Zero needs its own test: it would pass the remainder test and then be the divisor in the
  // SizeOfImage and section checks.
  if (optional.section_alignment == 0 || optional.section_alignment % kPageSize != 0) {
    Refuse("SectionAlignment " + HexString(optional.section_alignment) +
           " is not a multiple of the 4 KiB page, so code and data could not be protected separately");
  }
  headers.section_alignment = optional.section_alignment;
  // x & (x - 1) clears the lowest set bit, so 0x200 gives 0 and 0x300 gives 0x200. Zero would pass
  // as well and is tested apart.
  if (optional.file_alignment == 0 || (optional.file_alignment & (optional.file_alignment - 1)) != 0) {
    Refuse("FileAlignment " + HexString(optional.file_alignment) + " is not a power of two");
  }
  headers.file_alignment = optional.file_alignment;
  if (optional.size_of_image == 0 || optional.size_of_image % optional.section_alignment != 0) {
    Refuse("SizeOfImage " + HexString(optional.size_of_image) + " is not a non-zero multiple of SectionAlignment " +
           HexString(optional.section_alignment));
  }
  headers.size_of_image = optional.size_of_image;

  if (file_header.number_of_sections == 0) Refuse("the image has no sections");
  // The table starts after the declared size of the optional header, not after the struct, which
  // skips the directories and any padding.
  const uint64_t table_offset = optional_offset + optional_size;
  const uint64_t table_size = uint64_t{file_header.number_of_sections} * sizeof(pe::SectionHeader);
  reader.Bytes(table_offset, table_size,
               "section table of " + std::to_string(file_header.number_of_sections) + " sections");
  const uint64_t table_end = table_offset + table_size;  // in the file, so no overflow
  if (optional.size_of_headers < table_end) {
    Refuse("SizeOfHeaders " + HexString(optional.size_of_headers) +
           " does not cover the section table, which ends at " + "file offset " + HexString(table_end));
  }
  // This check and the next bound the header copy in LoadPeImage: the file must supply
  // SizeOfHeaders bytes and the image must have room for them.
  reader.Bytes(0, optional.size_of_headers, "headers up to SizeOfHeaders");
  if (optional.size_of_headers > optional.size_of_image) {
    Refuse("SizeOfHeaders " + HexString(optional.size_of_headers) + " is larger than SizeOfImage " +
           HexString(optional.size_of_image));
  }
  headers.size_of_headers = optional.size_of_headers;

  CheckSections(headers, reader, table_offset, file_header.number_of_sections);

  // The lower bound comes first so that the unsigned subtraction cannot wrap. An entry RVA of 0 is
  // refused too, because sections start at or above SizeOfHeaders, which is nonzero by now.
  const bool entry_in_code = std::any_of(headers.sections.begin(), headers.sections.end(), [&](const PeSection& s) {
    return s.Executable() && headers.entry_rva >= s.rva && headers.entry_rva - s.rva < s.memory_size;
  });
  if (!entry_in_code) {
    Refuse("entry point RVA " + HexString(headers.entry_rva) + " is not inside an executable section");
  }

  CheckDirectories(headers, reader.size());
  return headers;
}

namespace {

// A loaded PE32+ image: its SMRAM pages, mapped and protected. Owns the pages from the moment they are
// allocated, so that a refusal half-way through a load gives them back.
class PeModuleImage final : public ModuleImage {
 public:
  // Takes over pages the caller has already allocated. The allocator must outlive the object,
  // since the destructor returns the pages to it.
  PeModuleImage(SmramPageAllocator& smram, uint64_t address, uint64_t size, uint32_t entry_rva)
      : smram_(smram), address_(address), size_(size), entry_rva_(entry_rva) {}

  // Runs for a finished image and for a failed load alike, so the pages may be anything from still
  // writable to inaccessible.
  ~PeModuleImage() override {
    // The SMM core's page allocator and whoever gets these pages next expect them writable again.
    mprotect(Phys<void>(address_), size_, PROT_READ | PROT_WRITE);
    smram_.FreeImagePages(address_, size_ / kPageSize);
  }

  // A copy would free the same pages a second time.
  PeModuleImage(const PeModuleImage&) = delete;
  PeModuleImage& operator=(const PeModuleImage&) = delete;

  // The SMRAM address plus the RVA is used directly as a host pointer. It can be called only after
  // LoadPeImage has made the code section executable.
  ModuleEntryPoint Entry() const override {
    return reinterpret_cast<ModuleEntryPoint>(static_cast<uintptr_t>(address_ + entry_rva_));
  }
  std::string Describe() const override {
    return "PE32+ image at " + HexString(address_) + " (" + HexString(size_) + " bytes)";
  }
  uint64_t Base() const override { return address_; }
  uint64_t Size() const override { return size_; }

 private:
  SmramPageAllocator& smram_;
  uint64_t address_;
  uint64_t size_;
  uint32_t entry_rva_;
};

// Adds the load delta to every DIR64 field the relocation directory names. The directory lies inside
// the image (checked with the headers) and is read from the mapped copy, as a firmware loader does.
void ApplyRelocations(uint8_t* image, const PeHeaders& headers, uint64_t delta) {
  const pe::DataDirectory& directory = headers.Directory(pe::kDirectoryBaseReloc);
  const std::string directory_text = DirectoryText(pe::kDirectoryBaseReloc, directory);
  uint64_t offset = 0;
  // The directory is a run of blocks, each an 8-byte header for one page followed by 2-byte
  // entries; a 12-byte block holds two entries and moves offset on by 12. Header and block are
  // each checked against the directory before their bytes are used.
  while (offset < directory.size) {
    const uint64_t block_rva = uint64_t{directory.virtual_address} + offset;
    if (!Within(offset, sizeof(pe::BaseRelocationBlock), directory.size)) {
      Refuse("base relocation block header at RVA " + HexString(block_rva) + " runs past the end of the " +
             directory_text);
    }
    pe::BaseRelocationBlock block;
    std::memcpy(&block, image + block_rva, sizeof(block));
    // A size of 0 would keep the loop on the same block forever, and any size below 8 would make
    // the entry count wrap.
    if (block.block_size < sizeof(block) || block.block_size % sizeof(uint16_t) != 0) {
      Refuse("base relocation block at RVA " + HexString(block_rva) + " has size " + HexString(block.block_size) +
             ", not an 8-byte header plus whole 2-byte entries");
    }
    if (!Within(offset, block.block_size, directory.size)) {
      Refuse("base relocation block at RVA " + HexString(block_rva) + " (" + HexString(block.block_size) +
             " bytes) runs past the end of the " + directory_text);
    }
    if (block.page_rva >= headers.size_of_image) {
      Refuse("base relocation block at RVA " + HexString(block_rva) + " patches page RVA " + HexString(block.page_rva) +
             " outside the image (SizeOfImage " + HexString(headers.size_of_image) + ")");
    }
    const uint64_t entries = (block.block_size - sizeof(block)) / sizeof(uint16_t);
    for (uint64_t i = 0; i < entries; ++i) {
      uint16_t entry;
      std::memcpy(&entry, image + block_rva + sizeof(block) + i * sizeof(uint16_t), sizeof(entry));
      // The top 4 bits are the type and the low 12 the offset in the page: entry 0xA010 in the
      // block for page 0x2000 is type 10 at RVA 0x2010.
      const uint16_t type = entry >> 12;
      const uint64_t target = uint64_t{block.page_rva} + (entry & 0x0FFF);
      // ABSOLUTE entries are padding and patch nothing, so their target is not checked.
      if (type == pe::kRelBasedAbsolute) continue;
      if (type != pe::kRelBasedDir64) {
        Refuse("base relocation type " + std::to_string(type) + " for RVA " + HexString(target) +
               " is not supported: an x86-64 image uses only DIR64 (10) and ABSOLUTE (0)");
      }
      // A page inside the image can still hold a field that overhangs its end: with SizeOfImage
      // 0x3000, page 0x2000 and offset 0xFFC reach 0x3004.
      if (!Within(target, sizeof(uint64_t), headers.size_of_image)) {
        Refuse("DIR64 relocation of the 8 bytes at RVA " + HexString(target) + " runs past the end of the image " +
               "(SizeOfImage " + HexString(headers.size_of_image) + ")");
      }
      // The field may be unaligned, hence the copies in and out. The sum wraps modulo 2^64, which
      // makes a load below ImageBase work: with base 0x180000000 loaded at 0x7F000000, the value
      // 0x180001000 becomes 0x7F001000.
      uint64_t value;
      std::memcpy(&value, image + target, sizeof(value));
      value += delta;
      std::memcpy(image + target, &value, sizeof(value));
    }
    offset += block.block_size;
  }
}

// The address must be page-aligned, as mprotect demands. A length of 0 comes from an empty section
// and is no error.
void Protect(uint64_t address, uint64_t length, int protection, const std::string& what) {
  if (length == 0) return;
  if (mprotect(Phys<void>(address), length, protection) != 0) {
    throw ImageLoadError("cannot protect " + what + " at " + HexString(address) + ": " + std::strerror(errno));
  }
}

}  // namespace

// Headers are checked before anything is allocated, contents are copied and relocated while the
// pages are writable, and protections come last. The copies below have no bounds checks of their
// own: they rest on what ReadPeHeaders established.
std::unique_ptr<ModuleImage> LoadPeImage(std::span<const uint8_t> file, SmramPageAllocator& smram) {
  const PeHeaders headers = ReadPeHeaders(file);

  const uint64_t pages = headers.size_of_image / kPageSize;  // SizeOfImage is a multiple of the page
  const uint64_t address = smram.AllocateImagePages(pages);
  if (address == 0) {
    Refuse("out of SMRAM: the image needs " + std::to_string(pages) + " pages (SizeOfImage " +
           HexString(headers.size_of_image) + ")");
  }
  // A logic_error and not a refusal, because the image is not at fault. Without an aligned base
  // the page-aligned section RVAs would not give page-aligned addresses.
  if (address % kPageSize != 0) {
    throw std::logic_error("SMRAM page allocator returned unaligned address " + HexString(address));
  }
  // Created before the first write, so that a refusal during relocation or protection runs its
  // destructor and returns the pages.
  auto image = std::make_unique<PeModuleImage>(smram, address, headers.size_of_image, headers.entry_rva);

  // Pages may hold what an earlier image left: everything the file does not supply reads zero.
  uint8_t* base = Phys<uint8_t>(address);
  std::memset(base, 0, headers.size_of_image);
  std::memcpy(base, file.data(), headers.size_of_headers);
  for (const PeSection& section : headers.sections) {
    if (section.file_size != 0) std::memcpy(base + section.rva, file.data() + section.file_offset, section.file_size);
  }

  const uint64_t delta = address - headers.image_base;  // modulo 2^64, as the relocation arithmetic is
  if (delta != 0) {
    // Tested only when the delta is nonzero: an image that lands on its ImageBase loads without
    // relocations.
    if (!headers.Relocatable()) {
      Refuse(std::string("the image cannot be relocated (") +
             (headers.RelocsStripped() ? "IMAGE_FILE_RELOCS_STRIPPED is set" : "it has no base relocation directory") +
             ") but is loaded at " + HexString(address) + " instead of its ImageBase " + HexString(headers.image_base));
    }
    ApplyRelocations(base, headers, delta);
  }

  // Pages no section claims stay inaccessible; the headers are read-only; code is read-execute and data
  // read(-write), never both writable and executable. x86 pages cannot be executable without being
  // readable, so every section is readable whatever its MEM_READ bit says.
  Protect(address, headers.size_of_image, PROT_NONE, "the image");
  Protect(address, RoundUpToPage(headers.size_of_headers), PROT_READ, "the headers");
  for (const PeSection& section : headers.sections) {
    // Write and execute cannot meet here, because CheckSections refused such sections.
    const int protection = PROT_READ | (section.Writable() ? PROT_WRITE : 0) | (section.Executable() ? PROT_EXEC : 0);
    Protect(address + section.rva, RoundUpToPage(section.memory_size), protection, "section " + section.name);
  }
  return image;
}

}  // namespace s3sim
