// SPDX-License-Identifier: BSD-2-Clause
// Helpers for the PE32+ loader and image tests: the built image's bytes, a stand-in for the SMM core's
// SMRAM page allocator, the protections the kernel holds for a page, and a child process whose output is
// captured (for the independent PE reader).
#ifndef SATA_S3_TESTS_PE_TEST_SUPPORT_H_
#define SATA_S3_TESTS_PE_TEST_SUPPORT_H_

#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/loader/ModuleImage.h"
#include "sim/memory/PhysicalMemory.h"

extern char** environ;

namespace s3sim::testing {

inline std::vector<uint8_t> ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// SMRAM pages for images when no Platform is alive: a stack of pages over a region mapped where the
// platform maps SMRAM. The region starts filled with 0xCC so that a byte the loader forgot to zero shows.
class TestSmram final : public SmramPageAllocator {
 public:
  static constexpr uint64_t kSize = 4ull << 20;

  TestSmram() : region_(kSmramBase, kSize, PROT_READ | PROT_WRITE) {
    std::memset(Phys<void>(kSmramBase), 0xCC, kSize);
  }

  uint64_t AllocateImagePages(uint64_t pages) override {
    if (fail_ || pages > (kSize - used_) / kPageSize) return 0;
    const uint64_t address = kSmramBase + used_;
    used_ += pages * kPageSize;
    outstanding_pages_ += pages;
    return address;
  }
  // The most recent allocation is handed out again once freed, with whatever the image left in it.
  void FreeImagePages(uint64_t address, uint64_t pages) override {
    outstanding_pages_ -= pages;
    if (address + pages * kPageSize == NextAddress()) used_ -= pages * kPageSize;
  }

  uint64_t NextAddress() const { return kSmramBase + used_; }
  uint64_t OutstandingPages() const { return outstanding_pages_; }
  void FailAllocations() { fail_ = true; }

 private:
  MappedRegion region_;
  uint64_t used_ = 0;
  uint64_t outstanding_pages_ = 0;
  bool fail_ = false;
};

// The protections of the mapping that holds `address`, as /proc/self/maps prints them ("r-xp"), or ""
// when nothing is mapped there.
inline std::string PagePermissions(uint64_t address) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    std::istringstream fields(line);
    std::string range;
    std::string permissions;
    fields >> range >> permissions;
    const auto dash = range.find('-');
    const uint64_t start = std::stoull(range.substr(0, dash), nullptr, 16);
    const uint64_t end = std::stoull(range.substr(dash + 1), nullptr, 16);
    if (address >= start && address < end) return permissions;
  }
  return "";
}

struct ProcessResult {
  int exit_code = -1;
  std::string output;  // standard output; standard error goes to the test's own
};

// Runs argv[0] (an absolute path) with the given arguments, no shell involved, and captures its output.
inline ProcessResult RunProcess(const std::vector<std::string>& argv) {
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int spawn_error = posix_spawn(&pid, argv.at(0).c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pipe_fds[1]);
  ProcessResult result;
  if (spawn_error != 0) {
    close(pipe_fds[0]);
    result.output = "cannot run " + argv.at(0) + ": " + std::strerror(spawn_error);
    return result;
  }
  char buffer[4096];
  ssize_t n;
  while ((n = read(pipe_fds[0], buffer, sizeof(buffer))) > 0) result.output.append(buffer, static_cast<size_t>(n));
  close(pipe_fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

}  // namespace s3sim::testing

#endif  // SATA_S3_TESTS_PE_TEST_SUPPORT_H_
