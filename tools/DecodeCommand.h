// SPDX-License-Identifier: BSD-2-Clause
// `s3sim decode TABLE.bin [--json]`: lists any boot-script table record by record. Records of opcodes other
// than the two writes are listed by opcode and length, passed over by their Length, and counted by opcode
// at the end. A table whose lengths do not add up is listed up to the fault, then the fault is named by
// offset and the command ends with status 2.
#ifndef SATA_S3_TOOLS_DECODE_COMMAND_H_
#define SATA_S3_TOOLS_DECODE_COMMAND_H_

#include <cstdint>
#include <ostream>
#include <string>

#include "sim/s3/BootScriptReader.h"

namespace s3sim::tool {

// Boot-script tables are at most a few dozen pages; a file past this is not one.
inline constexpr size_t kMaxTableFileBytes = 64u << 20;

struct DecodeOptions {
  std::string path;
  bool json = false;
};

// Returns the exit status: 0, or 2 for an unreadable file or a malformed table.
int RunDecodeCommand(const DecodeOptions& options, std::ostream& out, std::ostream& err);

}  // namespace s3sim::tool

#endif  // SATA_S3_TOOLS_DECODE_COMMAND_H_
