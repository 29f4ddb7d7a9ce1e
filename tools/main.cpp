// s3sim: runs the SataS3Save driver, exactly as built, on the host platform through boot and S3 cycles
// (`run`), and lists boot-script tables (`decode`).
#include <exception>
#include <iostream>
#include <string>

#include <CLI/CLI.hpp>

#include "tools/DecodeCommand.h"
#include "tools/RunCommand.h"

int main(int argc, char** argv) {
  using namespace s3sim::tool;
  CLI::App app{"s3sim: plays scenarios on the host platform with the SataS3Save driver, and decodes boot-script "
               "tables"};
  app.require_subcommand(1);

  RunCommandOptions run_options;
  std::string image;
  std::string table_out;
  std::string report;
  CLI::App* run = app.add_subcommand("run", "build the platform a scenario describes, play its steps, print the trace");
  run->add_option("SCENARIO", run_options.scenario, "scenario file (JSON, see docs/scenario.md)")->required();
  run->add_option("--image", image, "which build of the driver to load (overrides the scenario's \"image\")")
      ->check(CLI::IsMember({"efi", "host"}));
  run->add_option("--table-out", table_out, "write the boot-script table as the resume path would read it at the end");
  run->add_option("--report", report, "write the facts of the trace as JSON");
  run->add_flag("--strict", run_options.strict, "every warning fails the run (exit 1)");

  DecodeOptions decode_options;
  CLI::App* decode = app.add_subcommand("decode", "print a boot-script table record by record");
  decode->add_option("TABLE", decode_options.path, "table file, e.g. written by run --table-out")->required();
  decode->add_flag("--json", decode_options.json, "print JSON instead of text");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    // --help is not an error; every other parse fault is a usage error.
    int code = app.exit(error);
    return code == 0 ? 0 : 2;
  }

  try {
    if (run->parsed()) {
      if (!image.empty()) run_options.image = image == "host" ? s3sim::ImageKind::kHost : s3sim::ImageKind::kEfi;
      if (!table_out.empty()) run_options.table_out = table_out;
      if (!report.empty()) run_options.report = report;
      return RunRunCommand(run_options, std::cout, std::cerr);
    }
    return RunDecodeCommand(decode_options, std::cout, std::cerr);
  } catch (const std::exception& error) {
    std::cerr << "s3sim: " << error.what() << "\n";
    return 2;
  }
}
