// SPDX-License-Identifier: BSD-2-Clause
#include "tools/report/OutputFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <system_error>

#include <fmt/format.h>

#include "sim/loader/TemporaryFiles.h"
#include "tools/scenario/FileIo.h"

namespace s3sim::tool {
namespace {

namespace fs = std::filesystem;

// Two names of one file: the same inode when both exist, otherwise the same path once "." and ".." and
// symbolic links of the existing part are resolved.
bool SameFile(const std::string& a, const std::string& b) {
  std::error_code error;
  // This finds hard links and symbolic links to one file, which a comparison of the paths would
  // miss. An output often does not exist yet, and then only the paths can be compared, made
  // absolute first so that "r.json" and "./r.json" agree.
  if (fs::exists(a, error) && fs::exists(b, error)) return fs::equivalent(a, b, error);
  fs::path canonical_a = fs::weakly_canonical(fs::absolute(a, error), error);
  fs::path canonical_b = fs::weakly_canonical(fs::absolute(b, error), error);
  return canonical_a == canonical_b;
}

// Sets `kind` only when it returns false. A path that lstat cannot look at counts as missing;
// CheckOutputPaths asks DirectoryFault about its directory afterwards.
bool IsRegularOrMissing(const std::string& path, std::string& kind) {
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0) return true;
  if (S_ISREG(info.st_mode)) return true;
  if (S_ISLNK(info.st_mode)) {
    // A link to a regular file is replaced like one (the link, not its target, is renamed over).
    if (stat(path.c_str(), &info) != 0 || S_ISREG(info.st_mode)) return true;
  }
  // For a link, `info` now describes the target, so a link to a directory is reported as a
  // directory.
  kind = S_ISDIR(info.st_mode) ? "a directory" : S_ISFIFO(info.st_mode) ? "a FIFO" : "not a regular file";
  return false;
}

mode_t NewFileMode() {
  // The mask can only be read by setting it, so it is set to 0 and put back at once. With a mask
  // of 022 the result is 0644.
  mode_t mask = umask(0);
  umask(mask);
  return 0666 & ~mask;
}

bool WriteAll(int fd, std::span<const uint8_t> bytes) {
  size_t done = 0;
  // write may take fewer bytes than asked, so the loop goes on from `done`; a call interrupted by
  // a signal before it wrote anything is repeated. Empty input succeeds without a call.
  while (done < bytes.size()) {
    ssize_t wrote = write(fd, bytes.data() + done, bytes.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    done += static_cast<size_t>(wrote);
  }
  return true;
}

// Why no file can be made at `path`: its directory is missing, not a directory, or not writable.
std::optional<std::string> DirectoryFault(const std::string& path) {
  const fs::path parent = fs::path(path).parent_path();
  // A bare name such as "report.json" has no parent part, and its directory is the current one.
  const std::string dir = parent.empty() ? std::string(".") : parent.string();
  struct stat info {};
  if (stat(dir.c_str(), &info) != 0) return fmt::format("its directory {} cannot be used: {}", dir, std::strerror(errno));
  if (!S_ISDIR(info.st_mode)) return fmt::format("{} is not a directory", dir);
  // Making or renaming a name in a directory needs both write and search permission on it.
  if (access(dir.c_str(), W_OK | X_OK) != 0) {
    return fmt::format("its directory {} is not writable: {}", dir, std::strerror(errno));
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> CheckOutputPaths(const std::vector<NamedPath>& inputs, const std::vector<NamedPath>& outputs) {
  // Each output is checked against the inputs and then against the outputs before it, so every
  // pair of outputs is compared once. The first fault found is returned and the rest are not
  // looked at.
  for (size_t i = 0; i < outputs.size(); ++i) {
    const NamedPath& output = outputs[i];
    if (output.path == kStandardStreamPath) {
      for (size_t j = 0; j < i; ++j) {
        if (outputs[j].path == kStandardStreamPath) {
          return fmt::format("{} - and {} - both name standard output: one output at most goes there",
                             outputs[j].what, output.what);
        }
      }
      // Standard output has no file behind a path, so none of the checks below apply to it.
      continue;
    }
    for (const NamedPath& input : inputs) {
      if (input.path != kStandardStreamPath && SameFile(output.path, input.path)) {
        return fmt::format("{} {} is {}: the run would overwrite what it reads", output.what, output.path, input.what);
      }
    }
    for (size_t j = 0; j < i; ++j) {
      if (outputs[j].path != kStandardStreamPath && SameFile(output.path, outputs[j].path)) {
        return fmt::format("{} {} and {} {} name the same file", outputs[j].what, outputs[j].path, output.what,
                           output.path);
      }
    }
    std::string kind;
    if (!IsRegularOrMissing(output.path, kind)) {
      return fmt::format("{} {}: {} is there, not a regular file: it is not replaced", output.what, output.path, kind);
    }
    if (auto fault = DirectoryFault(output.path)) return fmt::format("{} {}: {}", output.what, output.path, *fault);
  }
  return std::nullopt;
}

void WriteOutput(const std::string& path, std::span<const uint8_t> bytes, std::ostream& standard_output) {
  if (path != kStandardStreamPath) {
    ReplaceFile(path, bytes);
    return;
  }
  // FlushStream reads errno to explain a failure; without this reset it could report the error of
  // some earlier call.
  errno = 0;
  standard_output.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (auto failure = FlushStream(standard_output, "standard output")) throw ToolError(*failure);
}

std::optional<std::string> FlushStream(std::ostream& stream, std::string_view name) {
  stream.flush();
  // The stream keeps its failed state until it is cleared, so this also catches a write that
  // failed before the flush. With errno at 0 there is no system reason, and a general text is
  // used.
  if (stream) return std::nullopt;
  const int error = errno;
  return fmt::format("{}: cannot write: {}", name, error != 0 ? std::strerror(error) : "the stream failed");
}

void ReplaceFile(const std::string& path, std::span<const uint8_t> bytes) {
  fs::path target(path);
  fs::path dir = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  // Beside the target, so that the rename stays within one file system.
  std::string temp = (dir / ("." + target.filename().string() + ".s3sim-XXXXXX")).string();
  // mkostemp replaces the six X in the string itself, so from here on `temp` is the real name: for
  // "out/r.json" a name such as "out/.r.json.s3sim-" and six characters.
  int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) {
    // Kept before RemoveStaleOutput, whose own system calls may change errno.
    int error = errno;
    RemoveStaleOutput(path);
    throw ToolError(fmt::format("{}: cannot create: {}", path, std::strerror(error)));
  }
  NoteTemporaryFile(temp);  // removed, should the process be ended before the rename
  std::string failure;
  struct stat old {};
  // mkostemp creates the file readable by its owner only, so the mode is set explicitly: that of
  // the regular file being replaced, or else what the umask leaves for a new one.
  mode_t mode = lstat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode) ? (old.st_mode & 07777) : NewFileMode();
  // The fsync comes before the rename, so the target's name does not move to contents that have
  // not been written out.
  if (fchmod(fd, mode) != 0 || !WriteAll(fd, bytes) || fsync(fd) != 0) failure = std::strerror(errno);
  // The descriptor is closed even after a failure, but the first reason is the one kept. The
  // rename runs only when everything up to the close succeeded.
  if (close(fd) != 0 && failure.empty()) failure = std::strerror(errno);
  if (failure.empty() && rename(temp.c_str(), path.c_str()) != 0) failure = std::strerror(errno);
  if (!failure.empty()) unlink(temp.c_str());
  // Only now, when the name has been renamed or unlinked, does it come off the list of files to
  // remove.
  ForgetTemporaryFile(temp);
  if (!failure.empty()) {
    RemoveStaleOutput(path);
    throw ToolError(fmt::format("{}: cannot write: {}", path, failure));
  }
}

void RemoveStaleOutput(const std::string& path) {
  struct stat info {};
  // lstat does not follow links, so a link is itself removed and its target stays. Directories,
  // FIFOs and device nodes are left alone, and a missing file is no error.
  if (lstat(path.c_str(), &info) == 0 && (S_ISREG(info.st_mode) || S_ISLNK(info.st_mode))) unlink(path.c_str());
}

}  // namespace s3sim::tool
