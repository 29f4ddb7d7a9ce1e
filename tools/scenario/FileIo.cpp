// SPDX-License-Identifier: BSD-2-Clause
#include "tools/scenario/FileIo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include <fmt/format.h>

namespace s3sim::tool {
namespace {

const char* FileKindName(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a plain file";
}

// Closes the descriptor on every path out.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

// Opened without blocking and checked for what it is before anything is read: a FIFO would block the open
// until a writer came and a device could be read without end.
std::vector<uint8_t> ReadFileBytes(const std::string& path, size_t max_bytes) {
  Descriptor fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) throw ToolError(fmt::format("{}: cannot open: {}", path, std::strerror(errno)));
  struct stat info {};
  if (fstat(fd.get(), &info) != 0) throw ToolError(fmt::format("{}: cannot read: {}", path, std::strerror(errno)));
  if (!S_ISREG(info.st_mode)) {
    throw ToolError(fmt::format("{}: cannot read: {}, not a regular file", path, FileKindName(info.st_mode)));
  }
  if (static_cast<uint64_t>(info.st_size) > max_bytes) {
    throw ToolError(fmt::format("{}: larger than {} bytes", path, max_bytes));
  }
  std::vector<uint8_t> bytes;
  uint8_t chunk[65536];
  for (;;) {
    ssize_t got = read(fd.get(), chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw ToolError(fmt::format("{}: cannot read: {}", path, std::strerror(errno)));
    if (got == 0) break;
    bytes.insert(bytes.end(), chunk, chunk + got);
    // The file may grow while it is read.
    if (bytes.size() > max_bytes) throw ToolError(fmt::format("{}: larger than {} bytes", path, max_bytes));
  }
  return bytes;
}

std::vector<uint8_t> ReadInputBytes(const std::string& path, size_t max_bytes) {
  if (path != kStandardStreamPath) return ReadFileBytes(path, max_bytes);
  std::vector<uint8_t> bytes;
  uint8_t chunk[65536];
  for (;;) {
    ssize_t got = read(STDIN_FILENO, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw ToolError(fmt::format("{}: cannot read: {}", kStandardInputName, std::strerror(errno)));
    if (got == 0) break;
    bytes.insert(bytes.end(), chunk, chunk + got);
    if (bytes.size() > max_bytes) throw ToolError(fmt::format("{}: larger than {} bytes", kStandardInputName, max_bytes));
  }
  return bytes;
}

std::string InputName(const std::string& path) {
  return path == kStandardStreamPath ? std::string(kStandardInputName) : path;
}

void WriteFileBytes(const std::string& path, std::span<const uint8_t> bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw ToolError(fmt::format("{}: cannot create: {}", path, std::strerror(errno)));
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) throw ToolError(fmt::format("{}: cannot write", path));
}

void WriteFileText(const std::string& path, const std::string& text) {
  WriteFileBytes(path, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

}  // namespace s3sim::tool
