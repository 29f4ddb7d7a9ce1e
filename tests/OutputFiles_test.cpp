// SPDX-License-Identifier: BSD-2-Clause
// The run's output files are replaced whole or not at all: a write that fails half way (the disk full,
// the file-size limit reached) leaves no partial file, no temporary file and no earlier run's file.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "tools/scenario/FileIo.h"
#include "tools/report/OutputFiles.h"

namespace s3sim::tool {
namespace {

namespace fs = std::filesystem;

fs::path FreshDir() {
  fs::path dir = fs::path(testing::TempDir()) / ("s3sim_outputs_" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

std::string Read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

size_t FilesIn(const fs::path& dir) {
  return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

TEST(OutputFiles, AReplacedFileHoldsTheNewBytesAndKeepsItsMode) {
  fs::path dir = FreshDir();
  fs::path target = dir / "table.bin";
  std::ofstream(target) << "an earlier run's table";
  ASSERT_EQ(chmod(target.c_str(), 0640), 0);
  const std::vector<uint8_t> bytes = {1, 2, 3};
  ReplaceFile(target.string(), bytes);
  EXPECT_EQ(Read(target), std::string("\x01\x02\x03"));
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_EQ(FilesIn(dir), 1u);
  fs::remove_all(dir);
}

TEST(OutputFiles, AWriteThatFailsHalfWayLeavesNothingBehind) {
  fs::path dir = FreshDir();
  fs::path target = dir / "report.json";
  std::ofstream(target) << "an earlier run's report";
  // The file-size limit makes the write fail after 100 bytes (EFBIG, with SIGXFSZ ignored).
  struct rlimit saved {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit limited = saved;
  limited.rlim_cur = 100;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
  bool threw = false;
  try {
    ReplaceFile(target.string(), std::vector<uint8_t>(4096, 'x'));
  } catch (const ToolError& error) {
    threw = true;
    EXPECT_NE(std::string(error.what()).find(target.string() + ": cannot write: "), std::string::npos) << error.what();
  }
  setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_TRUE(threw);
  EXPECT_EQ(FilesIn(dir), 0u);  // neither the partial temporary file nor the stale report
  fs::remove_all(dir);
}

}  // namespace
}  // namespace s3sim::tool
