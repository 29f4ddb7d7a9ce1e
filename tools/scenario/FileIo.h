// SPDX-License-Identifier: BSD-2-Clause
// Whole-file reads and writes for the tool, with the file's name in every error.
#ifndef SATA_S3_TOOLS_FILE_IO_H_
#define SATA_S3_TOOLS_FILE_IO_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace s3sim::tool {

// A fault that ends the tool with exit status 2: a file it cannot read or write, a step that cannot run.
class ToolError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// No image a loader accepts is larger: a file beyond it is refused unread.
inline constexpr size_t kMaxImageFileBytes = 64u << 20;

// The file's bytes; a file larger than max_bytes is refused without reading it all. Anything but a regular
// file (a directory, a FIFO, a device) is refused before a byte is read.
std::vector<uint8_t> ReadFileBytes(const std::string& path, size_t max_bytes);
// "-" names standard input for what the tool reads and standard output for what it writes.
inline constexpr std::string_view kStandardStreamPath = "-";
// How messages and reports name standard input read as a scenario or a table.
inline constexpr std::string_view kStandardInputName = "<stdin>";

// ReadFileBytes, or for "-" everything standard input holds (whatever it is: a pipe, a file, a terminal),
// refused past max_bytes all the same.
std::vector<uint8_t> ReadInputBytes(const std::string& path, size_t max_bytes);
// The name of an input in messages: the path, or <stdin> for "-".
std::string InputName(const std::string& path);

void WriteFileBytes(const std::string& path, std::span<const uint8_t> bytes);
void WriteFileText(const std::string& path, const std::string& text);

}  // namespace s3sim::tool

#endif  // SATA_S3_TOOLS_FILE_IO_H_
