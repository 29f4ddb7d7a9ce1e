// s3sim: runs the SataS3Save driver, exactly as built, on the host platform through boot and S3 cycles
// (`run`), and lists boot-script tables (`decode`).
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>

#include <CLI/CLI.hpp>

#include "sim/loader/TemporaryFiles.h"
#include "tools/DecodeCommand.h"
#include "tools/RunCommand.h"

namespace {

constexpr const char* kVersionLine = "s3sim " S3SIM_VERSION;
constexpr const char* kUsageLine =
    "usage: s3sim run SCENARIO.json [-q|-v] [--image efi|host|PATH] [--table-out PATH] [--report PATH|-] [--html PATH]\n"
    "                 [--strict]\n"
    "       s3sim decode TABLE.bin [--json]\n"
    "       s3sim --help | --version";
constexpr const char* kExitCodes =
    "Exit status:\n"
    "  0  every step ran and every expectation held (decode: the table is well formed)\n"
    "  1  an expectation failed, or with --strict a warning was given\n"
    "  2  a usage error; an unreadable or malformed scenario, image or table; a step that cannot run; an output\n"
    "     file that is refused or cannot be written";

}  // namespace

int main(int argc, char** argv) {
  using namespace s3sim::tool;
  // Killed or ended by a sanitizer, a run still leaves no private copy of a module behind.
  s3sim::RemoveTemporaryFilesAtEarlyEnd();
  // A bare s3sim says what it is and how it is used; without a command that is still a usage error.
  if (argc <= 1) {
    std::cerr << kVersionLine << "\n" << kUsageLine << "\n";
    return 2;
  }
  CLI::App app{"s3sim: plays scenarios on the host platform with the SataS3Save driver, and decodes boot-script "
               "tables"};
  app.require_subcommand(1);
  app.set_version_flag("--version", std::string(kVersionLine) + "\n" + kUsageLine);
  app.footer(kExitCodes);

  RunCommandOptions run_options;
  std::string image;
  std::string table_out;
  std::string report;
  CLI::App* run = app.add_subcommand("run", "build the platform a scenario describes, play its steps, print the trace");
  run->add_option("SCENARIO", run_options.scenario, "scenario file (JSON, see docs/scenario.md)")->required();
  run->add_option("--image", image,
                  "which driver to load (overrides the scenario's \"image\"): efi or host for this build's, or the "
                  "path of a PE32+ image (write ./efi for a file named efi)");
  run->add_option("--table-out", table_out, "write the boot-script table as the resume path would read it at the end");
  run->add_option("--report", report, "write the facts of the trace as JSON (- for standard output; the trace then "
                                       "goes to standard error)");
  std::string html;
  run->add_option("--html", html, "write the run as one self-contained HTML page: timeline, table fill, restore grid");
  run->add_flag("--strict", run_options.strict, "every warning fails the run (exit 1)");
  bool quiet = false;
  bool verbose = false;
  auto* quiet_flag = run->add_flag("-q,--quiet", quiet, "print only the steps that failed and the result");
  run->add_flag("-v,--verbose", verbose, "print every record, LockBox change, private-data field and counter")
      ->excludes(quiet_flag);
  run->footer(kExitCodes);

  DecodeOptions decode_options;
  CLI::App* decode = app.add_subcommand("decode", "print a boot-script table record by record");
  decode->add_option("TABLE", decode_options.path, "table file, e.g. written by run --table-out")->required();
  decode->add_flag("--json", decode_options.json, "print JSON instead of text");
  decode->footer(kExitCodes);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    // --help and --version are not errors; every other parse fault is a usage error.
    int code = app.exit(error);
    return code == 0 ? 0 : 2;
  }

  try {
    if (run->parsed()) {
      if (image == "host") {
        run_options.image = s3sim::ImageKind::kHost;
      } else if (image == "efi") {
        run_options.image = s3sim::ImageKind::kEfi;
      } else if (!image.empty()) {
        run_options.image_path = image;
      }
      if (!table_out.empty()) run_options.table_out = table_out;
      if (!report.empty()) run_options.report = report;
      if (!html.empty()) run_options.html = html;
      run_options.verbosity = quiet ? Verbosity::kQuiet : verbose ? Verbosity::kVerbose : Verbosity::kNormal;
      // Colour only for a terminal, and never when NO_COLOR is set (to anything but the empty string).
      const char* no_colour = std::getenv("NO_COLOR");
      const bool colour = no_colour == nullptr || *no_colour == '\0';
      run_options.colour_out = colour && isatty(STDOUT_FILENO);
      run_options.colour_err = colour && isatty(STDERR_FILENO);
      return RunRunCommand(run_options, std::cout, std::cerr);
    }
    return RunDecodeCommand(decode_options, std::cout, std::cerr);
  } catch (const std::exception& error) {
    std::cerr << "s3sim: " << error.what() << "\n";
    return 2;
  }
}
