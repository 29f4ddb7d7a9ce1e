// SPDX-License-Identifier: BSD-2-Clause
// `--junit PATH`: the run as a JUnit XML report, the format CI services read. Each scenario is a
// <testsuite> named by its file; its test cases are
//   - one per expectation (an "expect" step, or a step with "expect-status"): passed, or <failure> with
//     what did not hold;
//   - one per device of the last resume's restore report: passed when the device came back whole, otherwise
//     <skipped> naming what did not come back (no expectation asked for it, so it fails nothing; an
//     {"expect": {"back": L}} step is the case that fails);
//   - "warnings (--strict)" when --strict turned warnings into a failed run: <failure> listing them;
//   - "run" when a step could not run or the platform could not be built, and "outputs" when an output could
//     not be written: <error>.
// So a report has a failure or an error exactly when the run's exit status is not 0.
#ifndef SATA_S3_TOOLS_JUNIT_REPORT_H_
#define SATA_S3_TOOLS_JUNIT_REPORT_H_

#include <string>
#include <vector>

#include "tools/run/RunReport.h"

namespace s3sim::tool {

// The <testsuite> element of one run.
std::string JunitSuite(const RunReport& report);

// The whole document around suites made by JunitSuite.
std::string JunitDocument(const std::vector<std::string>& suites);

}  // namespace s3sim::tool

#endif  // SATA_S3_TOOLS_JUNIT_REPORT_H_
