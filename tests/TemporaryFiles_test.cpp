// SPDX-License-Identifier: BSD-2-Clause
// A run that ends early leaves no private copy of the host module behind: told to end by a signal, or
// killed by a fault the platform does not take (outside any call into module code). The ordinary paths,
// a fault in module code among them, are in S3simCli_test.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "sim/memory/PhysicalMemory.h"
#include "sim/Platform.h"
#include "sim/loader/TemporaryFiles.h"

namespace {

namespace fs = std::filesystem;

struct EarlyEnd {
  const char* what;
  void (*end)();
};

const EarlyEnd kEnds[] = {
    {"SIGTERM", [] { raise(SIGTERM); }},
    {"SIGINT", [] { raise(SIGINT); }},
    {"a fault in the platform's own code", [] { *s3sim::Phys<volatile uint8_t>(0x40000000) = 1; }},
};

// The folder the copies go to: chosen by the test's own process and handed to the child that runs each
// early end (a re-run of this test in a new process) through the environment.
fs::path CopiesFolder() {
  constexpr const char* kVariable = "S3SIM_TEST_EARLY_END_DIR";
  if (const char* inherited = getenv(kVariable)) return inherited;
  const fs::path dir = fs::path(testing::TempDir()) / ("s3sim_early_end_" + std::to_string(getpid()));
  setenv(kVariable, dir.c_str(), 1);
  return dir;
}

TEST(TemporaryFilesDeathTest, AnEarlyEndRemovesTheModulesPrivateCopy) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const fs::path dir = CopiesFolder();
  for (const EarlyEnd& c : kEnds) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir);
    fs::create_directories(dir);
    EXPECT_EXIT(
        {
          setenv("TMPDIR", dir.c_str(), 1);
          s3sim::RemoveTemporaryFilesAtEarlyEnd();
          s3sim::Platform platform;
          platform.LoadModule(s3sim::ImageKind::kHost);
          if (fs::is_empty(dir)) _exit(0);  // no copy was made: nothing would be shown
          c.end();
          _exit(0);
        },
        [](int status) { return !WIFEXITED(status) || WEXITSTATUS(status) != 0; }, "");
    EXPECT_TRUE(fs::is_empty(dir)) << c.what << " left a file in " << dir;
  }
  fs::remove_all(dir);
}

}  // namespace
