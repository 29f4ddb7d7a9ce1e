// SPDX-License-Identifier: BSD-2-Clause
// PE/COFF records of a PE32+ image, as the PE/COFF format lays them out in the file. Every record is read
// from the file by copying it out (the file gives no alignment guarantee), so the structs are plain and
// naturally aligned; the asserts prove that natural alignment reproduces the published offsets exactly.
//
//   file offset 0        +----------------------------+
//                        | DOS header (64 bytes)      |  "MZ" ... e_lfanew
//   e_lfanew             +----------------------------+
//                        | "PE\0\0"                   |
//                        | COFF file header (20)      |  machine, section count, optional header size
//                        | optional header PE32+      |  112 fixed bytes, then 8 bytes per data directory
//                        | section table (40 each)    |
//   SizeOfHeaders        +----------------------------+
//                        | raw data of each section   |  at PointerToRawData, SizeOfRawData bytes
//                        +----------------------------+
#ifndef SATA_S3_SIM_LOADER_PE_FORMAT_H_
#define SATA_S3_SIM_LOADER_PE_FORMAT_H_

#include <cstddef>
#include <cstdint>

namespace s3sim::pe {

inline constexpr uint16_t kDosMagic = 0x5A4D;         // "MZ"
inline constexpr uint32_t kPeSignature = 0x00004550;  // "PE\0\0"
inline constexpr uint16_t kMachineAmd64 = 0x8664;
inline constexpr uint16_t kOptionalMagicPe32Plus = 0x20B;
inline constexpr uint16_t kSubsystemEfiBootServiceDriver = 11;

// COFF file header characteristics.
inline constexpr uint16_t kFileRelocsStripped = 0x0001;
inline constexpr uint16_t kFileExecutableImage = 0x0002;
inline constexpr uint16_t kFileDll = 0x2000;

// Section characteristics.
inline constexpr uint32_t kSectionCntCode = 0x00000020;
inline constexpr uint32_t kSectionCntUninitializedData = 0x00000080;
inline constexpr uint32_t kSectionMemDiscardable = 0x02000000;
inline constexpr uint32_t kSectionMemExecute = 0x20000000;
inline constexpr uint32_t kSectionMemRead = 0x40000000;
inline constexpr uint32_t kSectionMemWrite = 0x80000000;

// Data directory indices.
enum DirectoryIndex : uint32_t {
  kDirectoryExport = 0,
  kDirectoryImport = 1,
  kDirectoryResource = 2,
  kDirectoryException = 3,
  kDirectorySecurity = 4,  // the only directory that holds a file offset rather than an RVA
  kDirectoryBaseReloc = 5,
  kDirectoryDebug = 6,
  kDirectoryArchitecture = 7,
  kDirectoryGlobalPtr = 8,
  kDirectoryTls = 9,
  kDirectoryLoadConfig = 10,
  kDirectoryBoundImport = 11,
  kDirectoryIat = 12,
  kDirectoryDelayImport = 13,
  kDirectoryComDescriptor = 14,
  kDirectoryReserved = 15,
  kDirectoryCount = 16,
};

inline const char* DirectoryName(uint32_t index) {
  static constexpr const char* kNames[kDirectoryCount] = {
      "export",      "import",     "resource",     "exception",    "security",    "base relocation",
      "debug",       "architecture", "global pointer", "TLS",       "load configuration", "bound import",
      "import address table", "delay import", "CLR runtime", "reserved"};
  return index < kDirectoryCount ? kNames[index] : "unknown";
}

// Base relocation types (the top four bits of each entry).
inline constexpr uint16_t kRelBasedAbsolute = 0;  // padding, skipped
inline constexpr uint16_t kRelBasedDir64 = 10;    // 64-bit field += load delta

struct DosHeader {
  uint16_t e_magic;     // 0x00 "MZ"
  uint16_t e_cblp;      // 0x02
  uint16_t e_cp;        // 0x04
  uint16_t e_crlc;      // 0x06
  uint16_t e_cparhdr;   // 0x08
  uint16_t e_minalloc;  // 0x0A
  uint16_t e_maxalloc;  // 0x0C
  uint16_t e_ss;        // 0x0E
  uint16_t e_sp;        // 0x10
  uint16_t e_csum;      // 0x12
  uint16_t e_ip;        // 0x14
  uint16_t e_cs;        // 0x16
  uint16_t e_lfarlc;    // 0x18
  uint16_t e_ovno;      // 0x1A
  uint16_t e_res[4];    // 0x1C
  uint16_t e_oemid;     // 0x24
  uint16_t e_oeminfo;   // 0x26
  uint16_t e_res2[10];  // 0x28
  uint32_t e_lfanew;    // 0x3C file offset of the PE signature
};
static_assert(sizeof(DosHeader) == 64, "the DOS header is 64 bytes; e_lfanew is its last field");
static_assert(offsetof(DosHeader, e_lfanew) == 0x3C, "loaders find the PE header through offset 0x3C");

struct FileHeader {
  uint16_t machine;                  // 0x00
  uint16_t number_of_sections;       // 0x02
  uint32_t time_date_stamp;          // 0x04
  uint32_t pointer_to_symbol_table;  // 0x08
  uint32_t number_of_symbols;        // 0x0C
  uint16_t size_of_optional_header;  // 0x10
  uint16_t characteristics;          // 0x12
};
static_assert(sizeof(FileHeader) == 20, "the COFF file header is 20 bytes; the optional header follows it");
static_assert(offsetof(FileHeader, size_of_optional_header) == 0x10, "where the section table starts depends on it");

struct DataDirectory {
  uint32_t virtual_address;  // 0x00 RVA (a file offset for the security directory)
  uint32_t size;             // 0x04
};
static_assert(sizeof(DataDirectory) == 8, "data directories are an array of 8-byte entries");

// The fixed part of the PE32+ optional header; NumberOfRvaAndSizes data directories follow it.
struct OptionalHeader64 {
  uint16_t magic;                          // 0x00 0x20B
  uint8_t major_linker_version;            // 0x02
  uint8_t minor_linker_version;            // 0x03
  uint32_t size_of_code;                   // 0x04
  uint32_t size_of_initialized_data;       // 0x08
  uint32_t size_of_uninitialized_data;     // 0x0C
  uint32_t address_of_entry_point;         // 0x10 RVA
  uint32_t base_of_code;                   // 0x14
  uint64_t image_base;                     // 0x18 address the image was linked for
  uint32_t section_alignment;              // 0x20
  uint32_t file_alignment;                 // 0x24
  uint16_t major_operating_system_version; // 0x28
  uint16_t minor_operating_system_version; // 0x2A
  uint16_t major_image_version;            // 0x2C
  uint16_t minor_image_version;            // 0x2E
  uint16_t major_subsystem_version;        // 0x30
  uint16_t minor_subsystem_version;        // 0x32
  uint32_t win32_version_value;            // 0x34
  uint32_t size_of_image;                  // 0x38
  uint32_t size_of_headers;                // 0x3C
  uint32_t check_sum;                      // 0x40
  uint16_t subsystem;                      // 0x44
  uint16_t dll_characteristics;            // 0x46
  uint64_t size_of_stack_reserve;          // 0x48
  uint64_t size_of_stack_commit;           // 0x50
  uint64_t size_of_heap_reserve;           // 0x58
  uint64_t size_of_heap_commit;            // 0x60
  uint32_t loader_flags;                   // 0x68
  uint32_t number_of_rva_and_sizes;        // 0x6C
};
static_assert(sizeof(OptionalHeader64) == 112, "the data directories start 112 bytes into a PE32+ optional header");
static_assert(offsetof(OptionalHeader64, image_base) == 0x18, "PE32+ widens ImageBase to 64 bits at 0x18");
static_assert(offsetof(OptionalHeader64, size_of_image) == 0x38, "SizeOfImage decides how many pages to map");
static_assert(offsetof(OptionalHeader64, subsystem) == 0x44, "the subsystem tells a driver from an application");
static_assert(offsetof(OptionalHeader64, number_of_rva_and_sizes) == 0x6C, "the last fixed field counts the directories");

struct SectionHeader {
  char name[8];                      // 0x00 NUL-padded, not terminated when 8 characters long
  uint32_t virtual_size;             // 0x08 bytes in memory
  uint32_t virtual_address;          // 0x0C RVA
  uint32_t size_of_raw_data;         // 0x10 bytes in the file
  uint32_t pointer_to_raw_data;      // 0x14 file offset
  uint32_t pointer_to_relocations;   // 0x18
  uint32_t pointer_to_linenumbers;   // 0x1C
  uint16_t number_of_relocations;    // 0x20
  uint16_t number_of_linenumbers;    // 0x22
  uint32_t characteristics;          // 0x24
};
static_assert(sizeof(SectionHeader) == 40, "the section table is an array of 40-byte entries");
static_assert(offsetof(SectionHeader, characteristics) == 0x24, "protections come from the last field");

// Header of one block of the base relocation directory: the page it patches and the block's byte size,
// header included; 16-bit entries (type << 12 | offset in the page) follow it.
struct BaseRelocationBlock {
  uint32_t page_rva;    // 0x00
  uint32_t block_size;  // 0x04
};
static_assert(sizeof(BaseRelocationBlock) == 8, "relocation entries start 8 bytes into a block");

}  // namespace s3sim::pe

#endif  // SATA_S3_SIM_LOADER_PE_FORMAT_H_
