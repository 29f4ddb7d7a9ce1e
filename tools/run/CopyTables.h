// SPDX-License-Identifier: BSD-2-Clause
// The boot-script tables of the copies of the driver that the LockBox does not hold. Without the PCD
// protocol every copy keeps private boot-script instances and a table of its own, yet every copy saves its
// table under the one LockBox GUID: only the first table saved reaches the resume path, and no resume
// replays the others' records. A copy's private boot-time instance is the page of reserved memory its
// start-up took; with the PCD protocol every copy shares the instance behind build setting 323, whose table
// s3sim reads already (tools/run/TableImage.h), and no copy has a table of its own.
#ifndef SATA_S3_TOOLS_COPY_TABLES_H_
#define SATA_S3_TOOLS_COPY_TABLES_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/s3/BootScriptReader.h"
#include "sim/Platform.h"

namespace s3sim::tool {

struct CopyTable {
  size_t copy = 0;         // the copy's place among the loads, from 0
  uint64_t instance = 0;   // its boot-time private data
  uint64_t base = 0;       // its table (TableBase)
  std::vector<BootScriptRecord> records;  // what it holds, header and terminate record not counted
  std::string note;        // what could not be read of it
};

// Every copy's own table that exists and is not the one the table's LockBox entry was saved from, in load
// order. Only reserved memory is read, and each read is checked to lie there.
std::vector<CopyTable> UnsavedCopyTables(const Platform& platform);

// "copy 2 of the driver (loaded at steps[3])", the copy's load named as the trace numbers steps.
std::string CopyName(size_t copy, const std::vector<std::string>& load_steps);

}  // namespace s3sim::tool

#endif  // SATA_S3_TOOLS_COPY_TABLES_H_
