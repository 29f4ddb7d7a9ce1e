// SPDX-License-Identifier: BSD-2-Clause
// What the module publishes for readers outside it, declared once on the host side from the published
// offsets (never from the module's own headers): the boot-script table's header and records, the LockBox
// context, queue and records, the boot-script private data, and the two build settings that locate the
// private data. The resume path, the readers of s3sim, the instruments, tests and benchmarks all read
// through these.
//
//   build setting 323 --> boot-time private data (reserved memory)    24 bytes, TableBase at +0
//   build setting 423 --> SMM private data (SMRAM)                    the same 24 bytes
//   TableBase --> table: header (13 bytes), records, terminate record (3 bytes)
//   SMST configuration table {LockBox GUID} --> context --> queue head --> records (72 bytes each)
#ifndef SATA_S3_SIM_S3_PUBLISHED_LAYOUTS_H_
#define SATA_S3_SIM_S3_PUBLISHED_LAYOUTS_H_

#include <cstddef>
#include <cstdint>

#include "Uefi.h"

namespace s3sim {

// The build settings (PCD tokens) whose values are the addresses of the two boot-script instances.
inline constexpr UINTN kPcdTokenBootScriptPrivateData = 323;     // the boot-time instance
inline constexpr UINTN kPcdTokenBootScriptPrivateSmmData = 423;  // the SMM instance

// The boot-script table.
inline constexpr uint16_t kBootScriptTableOpcode = 0x00AA;
inline constexpr uint16_t kBootScriptMemWriteOpcode = 0x0002;
inline constexpr uint16_t kBootScriptPciCfgWriteOpcode = 0x0004;
inline constexpr uint16_t kBootScriptTerminateOpcode = 0x00FF;
inline constexpr uint16_t kBootScriptTableVersion = 0x0001;

// Little-endian and unaligned, as they stand in the table.
struct [[gnu::packed]] BootScriptTableHeaderLayout {
  uint16_t opcode;        // +0  0x00AA
  uint8_t length;         // +2  13
  uint16_t version;       // +3  1
  uint32_t table_length;  // +5  0 until closed; then through the end of the terminate record
  uint32_t reserved;      // +9
};
static_assert(sizeof(BootScriptTableHeaderLayout) == 13, "records start 13 bytes into the table");
static_assert(offsetof(BootScriptTableHeaderLayout, table_length) == 5,
              "the LockBox copy of the header length is updated at offset 5");

struct [[gnu::packed]] BootScriptWriteLayout {  // memory write and PCI configuration write
  uint16_t opcode;   // +0  2 or 4
  uint8_t length;    // +2  19 + count * n
  uint32_t width;    // +3  width code
  uint32_t count;    // +7
  uint64_t address;  // +11
  // +19 data
};
static_assert(sizeof(BootScriptWriteLayout) == 19, "the data of a write record start at offset 19");
static_assert(offsetof(BootScriptWriteLayout, address) == 11, "Address follows OpCode, Length, Width, Count");

struct [[gnu::packed]] BootScriptTerminateLayout {
  uint16_t opcode;  // +0  0x00FF
  uint8_t length;   // +2  3
};
static_assert(sizeof(BootScriptTerminateLayout) == 3, "TableLength counts the 3-byte terminate record");

// The boot-script private data (SCRIPT_TABLE_PRIVATE_DATA) as it is published: 24 bytes, natural alignment.
struct ScriptTablePrivateData {
  uint64_t table_base;                 // 0x00 0 until the first record creates the table
  uint32_t table_length;               // 0x08 header and records, the terminate record not counted
  uint16_t table_memory_page_number;   // 0x0C 4-KiB pages of the allocation
  uint8_t in_smm;                      // 0x0E
  uint8_t at_runtime;                  // 0x0F
  uint32_t boot_time_script_length;    // 0x10
  uint8_t smm_locked;                  // 0x14
  uint8_t back_from_s3;                // 0x15
  uint8_t reserved[2];                 // 0x16
};
static_assert(sizeof(ScriptTablePrivateData) == 24, "the private data is published as a 24-byte block");
static_assert(offsetof(ScriptTablePrivateData, table_length) == 8, "published layout");
static_assert(offsetof(ScriptTablePrivateData, table_memory_page_number) == 12, "published layout");
static_assert(offsetof(ScriptTablePrivateData, in_smm) == 14, "published layout");
static_assert(offsetof(ScriptTablePrivateData, boot_time_script_length) == 16, "published layout");
static_assert(offsetof(ScriptTablePrivateData, smm_locked) == 20, "published layout");
static_assert(offsetof(ScriptTablePrivateData, back_from_s3) == 21, "published layout");

// The LockBox store.
inline constexpr uint64_t kLockBoxContextSignature = 0x34365F424B434F4Cull;  // "LOCKB_64"
inline constexpr uint64_t kLockBoxRecordSignature = 0x44584F424B434F4Cull;   // "LOCKBOXD"
inline constexpr uint64_t kLockBoxAttributeRestoreInPlace = 1ull << 0;
inline constexpr uint64_t kLockBoxAttributeRestoreInS3Only = 1ull << 1;

struct LockBoxContextLayout {
  uint64_t signature;      // 0x00 "LOCKB_64"
  uint64_t queue_address;  // 0x08 address of the queue head
};
static_assert(sizeof(LockBoxContextLayout) == 16, "the context is published with a table size of 16");

struct LockBoxLinkLayout {
  uint64_t forward_link;  // 0x00 address of the next record's Link, or of the head
  uint64_t back_link;     // 0x08
};
static_assert(sizeof(LockBoxLinkLayout) == 16, "a list node is two 64-bit links");

struct LockBoxRecordLayout {
  uint64_t signature;       // 0x00 "LOCKBOXD"
  EFI_GUID guid;            // 0x08
  uint64_t buffer;          // 0x18 saved-from address, target of an in-place restore
  uint64_t length;          // 0x20
  uint64_t attributes;      // 0x28
  uint64_t smram_copy;      // 0x30
  LockBoxLinkLayout link;   // 0x38
};
static_assert(offsetof(LockBoxRecordLayout, buffer) == 0x18, "Buffer follows the signature and the GUID");
static_assert(offsetof(LockBoxRecordLayout, smram_copy) == 0x30, "SmramCopy precedes the link");
static_assert(offsetof(LockBoxRecordLayout, link) == 0x38, "a link address less 0x38 is the record's start");
static_assert(sizeof(LockBoxRecordLayout) == 72, "each record is a 72-byte pool block");

}  // namespace s3sim

#endif  // SATA_S3_SIM_S3_PUBLISHED_LAYOUTS_H_
