/*
 * Reads and writes whole files in binary mode, turning stream failures into ToolError messages
 * that name the path. Text goes through the byte writer, so its line endings stay unchanged.
 */
#include "tools/FileIo.h"

#include <cerrno>
#include <cstring>
#include <fstream>

#include <fmt/format.h>

namespace s3sim::tool {

std::vector<uint8_t> ReadFileBytes(const std::string& path, size_t max_bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ToolError(fmt::format("{}: cannot open: {}", path, std::strerror(errno)));
  std::vector<uint8_t> bytes;
  char chunk[65536];
  // A short final read fails the stream yet still delivers bytes, hence the gcount test: 70000
  // bytes arrive as 65536 and then 4464.
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
    bytes.insert(bytes.end(), chunk, chunk + in.gcount());
    if (bytes.size() > max_bytes) throw ToolError(fmt::format("{}: larger than {} bytes", path, max_bytes));
  }
  if (in.bad()) throw ToolError(fmt::format("{}: cannot read", path));
  return bytes;
}

void WriteFileBytes(const std::string& path, std::span<const uint8_t> bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw ToolError(fmt::format("{}: cannot create: {}", path, std::strerror(errno)));
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes buffered bytes, so the check after it also catches late write errors.
  out.close();
  if (!out) throw ToolError(fmt::format("{}: cannot write", path));
}

void WriteFileText(const std::string& path, const std::string& text) {
  WriteFileBytes(path, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

}  // namespace s3sim::tool
