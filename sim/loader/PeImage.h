// SPDX-License-Identifier: BSD-2-Clause
// What the PE loader knows of an image once its headers have been checked: the layout it maps into
// SMRAM, the directories it acts on and the entry it calls. ReadPeHeaders either returns a layout that
// is safe to map (every section inside SizeOfImage and inside the file, no overlaps, the entry in code)
// or throws ImageLoadError with a message that names the fault; it never returns a partial result.
#ifndef SATA_S3_SIM_LOADER_PE_IMAGE_H_
#define SATA_S3_SIM_LOADER_PE_IMAGE_H_

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "sim/loader/PeFormat.h"

namespace s3sim {

struct PeSection {
  std::string name;           // printable form of the 8-byte name
  uint32_t rva = 0;           // VirtualAddress
  uint32_t memory_size = 0;   // bytes in memory: VirtualSize, or SizeOfRawData when VirtualSize is 0
  uint32_t file_offset = 0;   // PointerToRawData
  uint32_t file_size = 0;     // bytes copied from the file: min(SizeOfRawData, memory_size)
  uint32_t characteristics = 0;

  bool Executable() const { return (characteristics & pe::kSectionMemExecute) != 0; }
  bool Writable() const { return (characteristics & pe::kSectionMemWrite) != 0; }
  bool Readable() const { return (characteristics & pe::kSectionMemRead) != 0; }
};

struct PeHeaders {
  uint16_t file_characteristics = 0;
  uint64_t image_base = 0;
  uint32_t size_of_image = 0;
  uint32_t size_of_headers = 0;
  uint32_t entry_rva = 0;
  uint32_t section_alignment = 0;
  uint32_t file_alignment = 0;
  uint16_t subsystem = 0;
  // Directories past NumberOfRvaAndSizes read as empty.
  std::array<pe::DataDirectory, pe::kDirectoryCount> directories{};
  std::vector<PeSection> sections;  // in section-table order

  const pe::DataDirectory& Directory(uint32_t index) const { return directories.at(index); }
  bool RelocsStripped() const { return (file_characteristics & pe::kFileRelocsStripped) != 0; }
  // True when the image can be loaded somewhere other than its ImageBase.
  bool Relocatable() const { return !RelocsStripped() && Directory(pe::kDirectoryBaseReloc).size != 0; }
};

// Checks the headers of a PE32+ image for x86-64 built as an EFI boot service driver.
PeHeaders ReadPeHeaders(std::span<const uint8_t> file);

}  // namespace s3sim

#endif  // SATA_S3_SIM_LOADER_PE_IMAGE_H_
