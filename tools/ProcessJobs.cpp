// SPDX-License-Identifier: BSD-2-Clause
#include "tools/ProcessJobs.h"

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <string_view>

#include <fmt/format.h>

#include "tools/scenario/FileIo.h"

namespace s3sim::tool {
namespace {

// The fields go to the parent in an anonymous memory file, each as its length and its bytes: a pipe would
// have to be drained while the child runs, and a file in the temporary directory could be left behind.
void AppendField(std::string& blob, const std::string& field) {
  // The size is written in the machine's own byte order, which is enough because reader and writer
  // are forks of one process. Status "0" and one field "ab" make 8 + 1 + 8 + 2 = 19 bytes.
  const uint64_t size = field.size();
  blob.append(reinterpret_cast<const char*>(&size), sizeof size);
  blob += field;
}

// Undoes AppendField. A blob that stops inside a size or a field gives nullopt; an empty blob
// gives an empty list, which RunJobs also takes as no result.
std::optional<std::vector<std::string>> ReadFields(std::string_view blob) {
  std::vector<std::string> fields;
  while (!blob.empty()) {
    uint64_t size = 0;
    if (blob.size() < sizeof size) return std::nullopt;
    std::memcpy(&size, blob.data(), sizeof size);
    blob.remove_prefix(sizeof size);
    if (size > blob.size()) return std::nullopt;
    fields.emplace_back(blob.substr(0, size));
    blob.remove_prefix(size);
  }
  return fields;
}

bool WriteAll(int fd, const std::string& bytes) {
  size_t written = 0;
  while (written < bytes.size()) {
    // write may take fewer bytes than asked, so each pass goes on from what is already written.
    ssize_t wrote = write(fd, bytes.data() + written, bytes.size() - written);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    written += static_cast<size_t>(wrote);
  }
  return true;
}

std::string ReadAll(int fd) {
  std::string bytes;
  char chunk[65536];
  // Parent and child share one file offset across the fork, and the child's writes left it at the
  // end; without the seek the first read would return nothing.
  lseek(fd, 0, SEEK_SET);
  for (;;) {
    ssize_t got = read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    bytes.append(chunk, static_cast<size_t>(got));
  }
  return bytes;
}

// Runs in the child: the job, its fields into the memory file, then the end of the process.
[[noreturn]] void RunInChild(const std::function<JobOutput(size_t)>& job, size_t index, int result_fd) {
  int status = 2;
  std::string blob;
  try {
    JobOutput output = job(index);
    status = output.exit_status;
    // The status goes first so that a job without fields still leaves a non-empty blob, which
    // tells it from a child that handed nothing back.
    AppendField(blob, std::to_string(status));
    for (const std::string& field : output.fields) AppendField(blob, field);
  } catch (...) {
    // Nothing handed back: the parent reports a child that ended without its result.
    _exit(2);
  }
  _exit(WriteAll(result_fd, blob) ? status : 2);
}

}  // namespace

void RunJobs(size_t count, unsigned at_once, const std::function<JobOutput(size_t)>& job,
             const std::function<void(size_t, const JobResult&)>& done) {
  struct Running {
    pid_t pid;
    int result_fd;
    size_t index;
  };
  std::vector<Running> running;
  size_t next = 0;
  while (next < count || !running.empty()) {
    // Fills the free places before waiting. An `at_once` of 0 counts as 1; otherwise no child
    // would start and waitpid would have nothing to wait for.
    while (running.size() < std::max(at_once, 1u) && next < count) {
      const int result_fd = memfd_create("s3sim-job", MFD_CLOEXEC);
      if (result_fd < 0) throw ToolError(fmt::format("cannot start a run: {}", std::strerror(errno)));
      const pid_t pid = fork();
      if (pid < 0) {
        // Saved because close may change errno before the message is built.
        const int error = errno;
        close(result_fd);
        throw ToolError(fmt::format("cannot start a run: {}", std::strerror(error)));
      }
      // RunInChild does not return, so only the parent goes on to record the child.
      if (pid == 0) RunInChild(job, next, result_fd);
      running.push_back({pid, result_fd, next++});
    }
    int status = 0;
    const pid_t pid = waitpid(-1, &status, 0);
    if (pid < 0) {
      if (errno == EINTR) continue;
      throw ToolError(fmt::format("cannot wait for a run: {}", std::strerror(errno)));
    }
    auto child = std::find_if(running.begin(), running.end(), [&](const Running& r) { return r.pid == pid; });
    // waitpid(-1) reaps any child of this process; one not started here is passed over.
    if (child == running.end()) continue;
    const std::string blob = ReadAll(child->result_fd);
    close(child->result_fd);
    // Copied out before the erase, which invalidates `child`.
    const size_t index = child->index;
    running.erase(child);

    JobResult result;
    std::optional<std::vector<std::string>> fields = ReadFields(blob);
    if (WIFEXITED(status) && fields && !fields->empty()) {
      // Skips the leading status field and takes the status from waitpid, which carries only its
      // low 8 bits.
      result.output = JobOutput{WEXITSTATUS(status), std::vector<std::string>(fields->begin() + 1, fields->end())};
    } else if (WIFSIGNALED(status)) {
      result.why = fmt::format("ended by signal {} ({})", WTERMSIG(status), strsignal(WTERMSIG(status)));
    } else {
      // A job that throws lands here: it exits with 2 and an empty blob, giving "ended with status
      // 2 and no result".
      result.why = fmt::format("ended with status {} and no result", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    }
    done(index, result);
  }
}

}  // namespace s3sim::tool
