// SPDX-License-Identifier: BSD-2-Clause
// The files a run writes (--table-out, --report, --html), never half-written: each is written to a
// temporary file beside its target and renamed over it whole; a write that fails leaves neither the
// temporary file nor an earlier run's file at the target. Targets are checked before the run: none may be
// the scenario or another output, an existing target must be a regular file (a rename would replace a
// device node or a FIFO, and cannot replace a directory), and its directory must exist and be writable.
// "-" is standard output, which one output at most may name.
#ifndef SATA_S3_TOOLS_OUTPUT_FILES_H_
#define SATA_S3_TOOLS_OUTPUT_FILES_H_

#include <cstdint>
#include <optional>
#include <span>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace s3sim::tool {

struct NamedPath {
  std::string what;  // "--report", "the scenario"
  std::string path;
};

// Nullopt when the outputs can be written as asked; otherwise why not ("--report s.json is the scenario").
// `inputs` are read by the run (the scenario), `outputs` written by it.
std::optional<std::string> CheckOutputPaths(const std::vector<NamedPath>& inputs, const std::vector<NamedPath>& outputs);

// Writes `bytes` to a temporary file beside `path` and renames it over `path`. On failure throws
// ToolError naming the path, with no temporary file left and no file of an earlier run at `path`.
void ReplaceFile(const std::string& path, std::span<const uint8_t> bytes);

// ReplaceFile, or for "-" the bytes written to `standard_output` and flushed; a failed write throws
// ToolError ("standard output: cannot write: No space left on device").
void WriteOutput(const std::string& path, std::span<const uint8_t> bytes, std::ostream& standard_output);

// Flushes the stream; when anything written to it was lost, why ("standard output: cannot write: ..."),
// by errno: the caller clears errno before the writes it checks.
std::optional<std::string> FlushStream(std::ostream& stream, std::string_view name);

// Removes an earlier run's regular file at `path`, so that no one takes it for this run's.
void RemoveStaleOutput(const std::string& path);

}  // namespace s3sim::tool

#endif  // SATA_S3_TOOLS_OUTPUT_FILES_H_
