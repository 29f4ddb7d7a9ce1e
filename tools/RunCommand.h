// SPDX-License-Identifier: BSD-2-Clause
// `s3sim run SCENARIO.json|- ... [--image efi|host|PATH] [--table-out PATH|-] [--report PATH|-] [--html PATH|-]
// [--junit PATH|-] [--strict] [--jobs N]`.
//
// One scenario is played in this process and its trace printed as it goes. Several are played one process
// each (--jobs at a time): each trace is printed whole, in the order the scenarios were given, then one
// summary line per scenario and a total; the exit status is the worst of theirs. An output that names a
// directory (an existing one, or a path ending in /) gets a file per scenario named from it
// (DIR/ahci-s3-cycle.json for --report); with several scenarios --table-out, --report and --html must name
// one, and --junit is one file with a suite per scenario.
#ifndef SATA_S3_TOOLS_RUN_COMMAND_H_
#define SATA_S3_TOOLS_RUN_COMMAND_H_

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "sim/Platform.h"
#include "tools/report/TraceWriter.h"

namespace s3sim::tool {

struct RunCommandOptions {
  std::vector<std::string> scenarios;  // "-" for standard input
  std::optional<ImageKind> image;
  std::optional<std::string> image_path;  // a PE32+ file loaded as the driver
  std::optional<std::string> table_out;   // the table as the resume path would read it at the end
  std::optional<std::string> report;      // the JSON report
  std::optional<std::string> html;        // the HTML page of the run
  std::optional<std::string> junit;       // the JUnit XML report
  bool strict = false;                    // every warning fails the run
  unsigned jobs = 1;                      // scenarios played at once
  Verbosity verbosity = Verbosity::kNormal;
  // Colour the trace on the stream it goes to: standard output, or standard error when an output goes to
  // standard output.
  bool colour_out = false;
  bool colour_err = false;
};

// At most this many scenarios are played at once.
inline constexpr unsigned kMaxJobs = 256;

// Prints the trace to `out` and errors to `err`. Returns 0 when every step ran and every expectation held,
// 1 when an expectation failed, 2 for a malformed or unreadable scenario, a step that cannot run, or an
// output that cannot be written; with several scenarios, the worst of theirs.
int RunRunCommand(const RunCommandOptions& options, std::ostream& out, std::ostream& err);

}  // namespace s3sim::tool

#endif  // SATA_S3_TOOLS_RUN_COMMAND_H_
