// `s3sim run SCENARIO.json [--image efi|host|PATH] [--table-out PATH] [--report PATH|-] [--strict]`.
#ifndef SATA_S3_TOOLS_RUN_COMMAND_H_
#define SATA_S3_TOOLS_RUN_COMMAND_H_

#include <optional>
#include <ostream>
#include <string>

#include "sim/Platform.h"
#include "tools/report/TraceWriter.h"

namespace s3sim::tool {

struct RunCommandOptions {
  std::string scenario;
  std::optional<ImageKind> image;
  std::optional<std::string> image_path;  // a PE32+ file loaded as the driver
  std::optional<std::string> table_out;  // the table as the resume path would read it at the end
  std::optional<std::string> report;     // the JSON report
  std::optional<std::string> html;       // the HTML page of the run
  bool strict = false;                   // every warning fails the run
  Verbosity verbosity = Verbosity::kNormal;
  // Colour the trace on the stream it goes to: standard output, or standard error with --report -.
  bool colour_out = false;
  bool colour_err = false;
};

// Prints the trace to `out` and errors to `err`. Returns 0 when every step ran and every expectation held,
// 1 when an expectation failed, 2 for a malformed or unreadable scenario, a step that cannot run, or an
// output file that cannot be written.
int RunRunCommand(const RunCommandOptions& options, std::ostream& out, std::ostream& err);

}  // namespace s3sim::tool

#endif  // SATA_S3_TOOLS_RUN_COMMAND_H_
