// SPDX-License-Identifier: BSD-2-Clause
// The boot-script table's byte layout and the private data that locates it. The resume path, the other
// modules of the platform and the table's LockBox copy all read these by offset, so each is pinned.
//
//   TableBase
//   +--------------------+-------------------------+-----+-------------------------+-----------+
//   | header (13)        | record (19 + n)         | ... | record (19 + n)         | terminate |
//   | AA 00 0D 01 00 len | op len width count addr |     |                         | FF 00 03  |
//   +--------------------+-------------------------+-----+-------------------------+-----------+
//   0                    13                                      private TableLength ^
//   The header's TableLength (offset 5) is the private TableLength + 3 once the table is closed.
#ifndef SATA_S3_RESUME_BOOT_SCRIPT_LAYOUT_H_
#define SATA_S3_RESUME_BOOT_SCRIPT_LAYOUT_H_

#include "Uefi.h"
#include "kit/PcdLib.h"

#define S3_BOOT_SCRIPT_LIB_TABLE_OPCODE 0x00AA
#define EFI_BOOT_SCRIPT_MEM_WRITE_OPCODE 0x0002
#define EFI_BOOT_SCRIPT_PCI_CONFIG_WRITE_OPCODE 0x0004
#define S3_BOOT_SCRIPT_LIB_TERMINATE_OPCODE 0x00FF
#define S3_BOOT_SCRIPT_LIB_TABLE_VERSION 0x0001

// Records follow one another with no alignment or gap, so every record is packed to byte alignment.
#define BOOT_SCRIPT_PACKED __attribute__((packed))

typedef struct BOOT_SCRIPT_PACKED {
  UINT16 OpCode;       // 0x00 S3_BOOT_SCRIPT_LIB_TABLE_OPCODE
  UINT8 Length;        // 0x02 13
  UINT16 Version;      // 0x03
  UINT32 TableLength;  // 0x05 header through the terminate record, once closed; 0 before
  UINT32 Reserved;     // 0x09 never written
} EFI_BOOT_SCRIPT_TABLE_HEADER;

static_assert(sizeof(EFI_BOOT_SCRIPT_TABLE_HEADER) == 13, "the first record starts at offset 13");
static_assert(offsetof(EFI_BOOT_SCRIPT_TABLE_HEADER, OpCode) == 0, "every record begins with its opcode");
static_assert(offsetof(EFI_BOOT_SCRIPT_TABLE_HEADER, Length) == 2, "and its 8-bit length");
static_assert(offsetof(EFI_BOOT_SCRIPT_TABLE_HEADER, Version) == 3, "published layout");
static_assert(offsetof(EFI_BOOT_SCRIPT_TABLE_HEADER, TableLength) == 5,
              "the LockBox copy's header length is updated at offset 5, 4 bytes");
static_assert(offsetof(EFI_BOOT_SCRIPT_TABLE_HEADER, Reserved) == 9, "published layout");

// One layout serves both write records; the n data bytes follow the fixed part.
typedef struct BOOT_SCRIPT_PACKED {
  UINT16 OpCode;   // 0x00 EFI_BOOT_SCRIPT_PCI_CONFIG_WRITE_OPCODE
  UINT8 Length;    // 0x02 19 + data bytes
  UINT32 Width;    // 0x03 S3_BOOT_SCRIPT_LIB_WIDTH
  UINT32 Count;    // 0x07
  UINT64 Address;  // 0x0B S3_BOOT_SCRIPT_LIB_PCI_ADDRESS, or a memory address
} EFI_BOOT_SCRIPT_PCI_CONFIG_WRITE;

typedef struct BOOT_SCRIPT_PACKED {
  UINT16 OpCode;   // 0x00 EFI_BOOT_SCRIPT_MEM_WRITE_OPCODE
  UINT8 Length;    // 0x02
  UINT32 Width;    // 0x03
  UINT32 Count;    // 0x07
  UINT64 Address;  // 0x0B
} EFI_BOOT_SCRIPT_MEM_WRITE;

static_assert(sizeof(EFI_BOOT_SCRIPT_PCI_CONFIG_WRITE) == 19, "data starts 19 bytes into the record");
static_assert(offsetof(EFI_BOOT_SCRIPT_PCI_CONFIG_WRITE, Length) == 2, "published layout");
static_assert(offsetof(EFI_BOOT_SCRIPT_PCI_CONFIG_WRITE, Width) == 3, "published layout");
static_assert(offsetof(EFI_BOOT_SCRIPT_PCI_CONFIG_WRITE, Count) == 7, "published layout");
static_assert(offsetof(EFI_BOOT_SCRIPT_PCI_CONFIG_WRITE, Address) == 11, "published layout");
static_assert(sizeof(EFI_BOOT_SCRIPT_MEM_WRITE) == 19, "the memory write shares the configuration write's layout");
static_assert(offsetof(EFI_BOOT_SCRIPT_MEM_WRITE, Width) == offsetof(EFI_BOOT_SCRIPT_PCI_CONFIG_WRITE, Width),
              "one writer fills both records");
static_assert(offsetof(EFI_BOOT_SCRIPT_MEM_WRITE, Count) == offsetof(EFI_BOOT_SCRIPT_PCI_CONFIG_WRITE, Count),
              "one writer fills both records");
static_assert(offsetof(EFI_BOOT_SCRIPT_MEM_WRITE, Address) == offsetof(EFI_BOOT_SCRIPT_PCI_CONFIG_WRITE, Address),
              "one writer fills both records");

typedef struct BOOT_SCRIPT_PACKED {
  UINT16 OpCode;  // 0x00 S3_BOOT_SCRIPT_LIB_TERMINATE_OPCODE
  UINT8 Length;   // 0x02 3
} EFI_BOOT_SCRIPT_TERMINATE;

static_assert(sizeof(EFI_BOOT_SCRIPT_TERMINATE) == 3, "every closed length counts 3 bytes for the terminate record");
static_assert(offsetof(EFI_BOOT_SCRIPT_TERMINATE, Length) == 2, "published layout");

// The private data, shared by every module through the build settings 323 and 423. Natural alignment.
typedef struct {
  EFI_PHYSICAL_ADDRESS TableBase;  // 0x00 0 until the first record creates the table
  UINT32 TableLength;              // 0x08 header and records, the terminate record not counted
  UINT16 TableMemoryPageNumber;    // 0x0C 4-KiB pages allocated for the table
  BOOLEAN InSmm;                   // 0x0E
  BOOLEAN AtRuntime;               // 0x0F
  UINT32 BootTimeScriptLength;     // 0x10 TableLength + 3 at exit boot services or legacy boot
  BOOLEAN SmmLocked;               // 0x14
  BOOLEAN BackFromS3;              // 0x15
  UINT8 Reserved[2];               // 0x16 alignment, zero
} SCRIPT_TABLE_PRIVATE_DATA;

static_assert(sizeof(SCRIPT_TABLE_PRIVATE_DATA) == 24, "the private data LockBox entry is 24 bytes");
static_assert(offsetof(SCRIPT_TABLE_PRIVATE_DATA, TableBase) == 0x00,
              "the table address LockBox entry is the first 8 bytes of the boot-time instance");
static_assert(offsetof(SCRIPT_TABLE_PRIVATE_DATA, TableLength) == 0x08, "shared layout");
static_assert(offsetof(SCRIPT_TABLE_PRIVATE_DATA, TableMemoryPageNumber) == 0x0C, "shared layout");
static_assert(offsetof(SCRIPT_TABLE_PRIVATE_DATA, InSmm) == 0x0E, "shared layout");
static_assert(offsetof(SCRIPT_TABLE_PRIVATE_DATA, AtRuntime) == 0x0F, "shared layout");
static_assert(offsetof(SCRIPT_TABLE_PRIVATE_DATA, BootTimeScriptLength) == 0x10, "shared layout");
static_assert(offsetof(SCRIPT_TABLE_PRIVATE_DATA, SmmLocked) == 0x14, "shared layout");
static_assert(offsetof(SCRIPT_TABLE_PRIVATE_DATA, BackFromS3) == 0x15, "shared layout");

// Page budget: the first allocation is the reserve plus two open pages, and boot-time growth adds two at a
// time; the reserve is kept for the records made after the lock, when the table can no longer move.
#define BOOT_SCRIPT_RESERVED_PAGES PCD_S3_BOOT_SCRIPT_RUNTIME_TABLE_RESERVE_PAGE_NUMBER
#define BOOT_SCRIPT_GROWTH_PAGES 2
#define BOOT_SCRIPT_FIRST_PAGES (BOOT_SCRIPT_RESERVED_PAGES + BOOT_SCRIPT_GROWTH_PAGES)
// TableMemoryPageNumber is 16 bits; the table never grows past what it can count.
#define BOOT_SCRIPT_MAX_PAGES 0xFFFF
// Every table allocation lies below 4 GiB.
#define BOOT_SCRIPT_MAX_ADDRESS 0xFFFFFFFFULL

#endif  // SATA_S3_RESUME_BOOT_SCRIPT_LAYOUT_H_
