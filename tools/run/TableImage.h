// SPDX-License-Identifier: BSD-2-Clause
// The boot-script table as the resume path would read it at this moment, taken from a running platform by
// the published layouts alone (this tool is a reader outside the module):
//   - once the table has a LockBox entry, that entry's SMRAM copy, which the resume path restores in place
//     over the table before it runs it: the header's TableLength bytes of it;
//   - before that (boot time, the table never closed), the table in reserved memory, located through the
//     boot-time private data behind build setting 323: the header and the records made so far.
// Both are found by the table finder (sim/s3/TableFinder.h), which checks each lies where it may be read.
#ifndef SATA_S3_TOOLS_TABLE_IMAGE_H_
#define SATA_S3_TOOLS_TABLE_IMAGE_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sim/s3/BootScriptReader.h"
#include "sim/s3/TableFinder.h"
#include "sim/Platform.h"

namespace s3sim::tool {

enum class TableSource { kNone, kLockBox, kMemory };
const char* TableSourceName(TableSource source);  // "none", "lockbox", "memory"

struct TableImage {
  TableSource source = TableSource::kNone;
  uint64_t base = 0;           // where the table stands (the LockBox entry's saved-from address, or TableBase)
  uint64_t allocation = 0;     // bytes of the table's allocation, when known
  std::vector<uint8_t> bytes;  // what --table-out writes
  std::string note;            // why there is no table, or what was odd in reading it
};

TableImage ReadTableImage(const Platform& platform);

// What ReadTableImage reads, found without copying it: the image with its bytes left empty, and where those
// bytes lie (`length` 0: there are none to read). For a reader that follows the table step by step and
// reads again only what changed.
struct TableLocation {
  TableImage image;
  uint64_t bytes_at = 0;
  uint64_t length = 0;
};
TableLocation LocateTableImage(const Platform& platform);

// Decodes table bytes as s3sim reads every table: one whose header TableLength is still 0 (never closed)
// up to the end of the bytes; a closed one must end in its terminate record exactly at TableLength.
// read_other_opcodes passes over records of opcodes other than the two writes by their Length (decode
// lists tables from other machines); without it such a record is a fault, as it is to the resume path.
BootScriptDecodeResult DecodeTableBytes(std::span<const uint8_t> bytes, bool read_other_opcodes = false);

// The table in reserved memory at its base (the boot-time instance's TableBase), for operating-system
// writes that name an offset into it; nullopt when no table exists yet.
struct TableInMemory {
  uint64_t base = 0;
  uint64_t allocation = 0;
};
std::optional<TableInMemory> LocateTableInMemory(const Platform& platform);

}  // namespace s3sim::tool

#endif  // SATA_S3_TOOLS_TABLE_IMAGE_H_
