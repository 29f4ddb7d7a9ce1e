// SPDX-License-Identifier: BSD-2-Clause
// The fixture of the library suites: a fresh platform per test with probe instance 0 loaded, in the image
// the parameter names; Boot starts again on a new platform, with other options where a test needs them.
#ifndef SATA_S3_TESTS_PROBE_TEST_H_
#define SATA_S3_TESTS_PROBE_TEST_H_

#include <gtest/gtest.h>

#include <memory>

#include "sim/Platform.h"
#include "tests/modules/ProbeClient.h"

namespace s3sim_test {

class ProbeTest : public ::testing::TestWithParam<s3sim::ImageKind> {
 protected:
  void SetUp() override { Boot(); }
  void TearDown() override {
    if (platform_) EXPECT_TRUE(platform_->Violations().empty()) << platform_->Violations().front();
  }

  void Boot(s3sim::PlatformOptions options = {}) {
    probe_.reset();
    platform_.reset();  // one Platform at a time: its memory sits at fixed addresses
    platform_ = std::make_unique<s3sim::Platform>(options);
    probe_ = std::make_unique<Probe>(LoadProbe(*platform_, GetParam(), 0));
  }

  std::unique_ptr<s3sim::Platform> platform_;
  std::unique_ptr<Probe> probe_;
};

}  // namespace s3sim_test

#endif  // SATA_S3_TESTS_PROBE_TEST_H_
