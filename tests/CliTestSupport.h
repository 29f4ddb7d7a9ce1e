// SPDX-License-Identifier: BSD-2-Clause
// Running the s3sim binary from a test: its streams and exit status, and scratch files that the test
// process removes when it ends (ctest runs each test in a process of its own, and none may leave a folder
// in the temporary directory).
#ifndef SATA_S3_TESTS_CLI_TEST_SUPPORT_H_
#define SATA_S3_TESTS_CLI_TEST_SUPPORT_H_

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace s3sim::testing::cli {

namespace fs = std::filesystem;

struct ToolRun {
  int exit_status = -1;
  std::string out;
  std::string err;
};

inline std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline fs::path ScratchDirPath() {
  return fs::path(::testing::TempDir()) / ("s3sim_cli_" + std::to_string(getpid()));
}

// This process's scratch folder in the temporary directory, removed when the process ends (the handler
// works the path out again: the process's statics may be gone by then).
inline fs::path ScratchDir() {
  static const bool registered = [] {
    return std::atexit([] {
      std::error_code ignored;
      fs::remove_all(ScratchDirPath(), ignored);
    }) == 0;
  }();
  (void)registered;
  fs::path dir = ScratchDirPath();
  fs::create_directories(dir);
  return dir;
}

// ctest runs tests in parallel processes: each keeps its files apart.
inline fs::path Scratch(const std::string& name) { return ScratchDir() / name; }

// Files in a directory other than `keep`: what a run left beside its outputs.
inline std::vector<std::string> Leftovers(const fs::path& dir, const std::vector<std::string>& keep) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    if (std::find(keep.begin(), keep.end(), name) == keep.end()) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

inline fs::path FreshDir(const std::string& name) {
  fs::path dir = Scratch(name);
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

inline void WriteFile(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }
inline void WriteFile(const fs::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
}

// How a run is started besides its arguments.
struct ToolSetting {
  std::string environment;  // put before the command: "TMPDIR='/x' NO_COLOR=1"
  std::string stdin_file;   // standard input from this file (default: /dev/null)
  std::string stdout_to;    // a redirection of standard output in place of the capture: ">/dev/full", ">&-"
};

// Runs s3sim with the arguments (each single-quoted for the shell), capturing both streams.
inline ToolRun RunTool(const std::vector<std::string>& args, const ToolSetting& setting = {}) {
  fs::path out = Scratch("stdout.txt");
  fs::path err = Scratch("stderr.txt");
  fs::remove(out);
  // A run that blocks (on a FIFO, say) ends as a failure rather than hanging the suite.
  std::string command = setting.environment + " timeout 120 '" + S3SIM_BINARY_PATH + "'";
  for (const std::string& arg : args) command += " '" + arg + "'";
  command += " <'" + (setting.stdin_file.empty() ? std::string("/dev/null") : setting.stdin_file) + "'";
  command += setting.stdout_to.empty() ? " >'" + out.string() + "'" : " " + setting.stdout_to;
  command += " 2>'" + err.string() + "'";
  int raw = std::system(command.c_str());
  ToolRun run;
  run.exit_status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  run.out = ReadText(out);
  run.err = ReadText(err);
  return run;
}

}  // namespace s3sim::testing::cli

#endif  // SATA_S3_TESTS_CLI_TEST_SUPPORT_H_
