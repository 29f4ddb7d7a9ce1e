// SPDX-License-Identifier: BSD-2-Clause
// s3sim: runs the SataS3Save driver, exactly as built, on the host platform through boot and S3 cycles
// (`run`), lists boot-script tables (`decode`), and turns a real machine's configuration into a scenario
// (`import`).
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>

#include "sim/loader/TemporaryFiles.h"
#include "tools/DecodeCommand.h"
#include "tools/ImportCommand.h"
#include "tools/RunCommand.h"
#include "tools/report/OutputFiles.h"
#include "tools/scenario/NearestName.h"

namespace {

using s3sim::tool::DidYouMean;
using s3sim::tool::FlushStream;

constexpr const char* kVersionLine = "s3sim " S3SIM_VERSION;
constexpr const char* kUsageLine =
    "usage: s3sim run SCENARIO.json|- [SCENARIO.json ...] [-q|-v] [--image efi|host|PATH] [--table-out PATH|-]\n"
    "                 [--report PATH|-] [--html PATH|-] [--junit PATH|-] [--strict] [--jobs N]\n"
    "                 [--color auto|always|never]\n"
    "       s3sim decode TABLE.bin|- [--json]\n"
    "       s3sim import [SOURCE...] [-o FILE|-]\n"
    "       s3sim help [run|decode|import] | --help | --version";
constexpr const char* kExitCodes =
    "Exit status:\n"
    "  0  every step ran and every expectation held (decode: the table is well formed; import: a scenario was\n"
    "     written)\n"
    "  1  an expectation failed, or with --strict a warning was given (import: the sources hold no SATA controller)\n"
    "  2  a usage error; an unreadable or malformed scenario, image or table; a step that cannot run; an output\n"
    "     that is refused or cannot be written";

constexpr std::string_view kCommands[] = {"run", "decode", "import", "help"};

// A descriptor among 0, 1 and 2 that the caller closed is opened again on /dev/null, read-only: the first
// file the tool opens must not become its standard output, and a write to a closed standard output must
// fail (and be reported) rather than vanish.
void HoldStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    int opened = open("/dev/null", O_RDONLY);
    if (opened >= 0 && opened != fd) {
      dup2(opened, fd);
      close(opened);
    }
  }
}

// "s3sim run: " for a command's messages, "s3sim: " for the program's own.
std::string Prefix(const std::string& command) { return command.empty() ? "s3sim: " : "s3sim " + command + ": "; }

// The long options of a command, "--table-out", for "did you mean".
std::vector<std::string> OptionNames(const CLI::App& command) {
  std::vector<std::string> names;
  for (const CLI::Option* option : command.get_options()) {
    for (const std::string& name : option->get_lnames()) names.push_back("--" + name);
  }
  return names;
}

// Arguments the parser left over: an option it does not know, or an argument too many.
bool RefuseExtras(const CLI::App& command, std::ostream& err) {
  const std::vector<std::string> extras = command.remaining();
  if (extras.empty()) return false;
  const std::string& first = extras.front();
  if (first.size() > 1 && first[0] == '-') {
    const std::vector<std::string> names = OptionNames(command);
    std::vector<std::string_view> views(names.begin(), names.end());
    std::string word = first.substr(0, first.find('='));
    err << Prefix(command.get_name()) << "unknown option " << word << DidYouMean(word, views) << " (s3sim help "
        << command.get_name() << " lists the options)\n";
  } else {
    err << Prefix(command.get_name()) << "unexpected argument \"" << first << "\"\n";
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace s3sim::tool;
  HoldStandardDescriptors();
  // Killed or ended by a sanitizer, a run still leaves no private copy of a module behind.
  s3sim::RemoveTemporaryFilesAtEarlyEnd();
  // A bare s3sim says what it is and how it is used; without a command that is still a usage error.
  if (argc <= 1) {
    std::cerr << kVersionLine << "\n" << kUsageLine << "\n";
    return 2;
  }
  std::vector<std::string> args(argv + 1, argv + argc);
  // "s3sim help" and "s3sim help run" are --help of the program and of the command.
  if (args[0] == "help") {
    if (args.size() > 2) {
      std::cerr << "s3sim help: one command at most\n";
      return 2;
    }
    args = args.size() == 2 ? std::vector<std::string>{args[1], "--help"} : std::vector<std::string>{"--help"};
  }
  // The command's name, for the prefix of its messages; anything else that is not an option is refused here.
  std::string command_name;
  if (!args[0].empty() && args[0][0] != '-') {
    if (args[0] != "run" && args[0] != "decode" && args[0] != "import") {
      std::cerr << "s3sim: \"" << args[0] << "\" is not a command (commands: run, decode, import, help)"
                << DidYouMean(args[0], kCommands) << "\n";
      return 2;
    }
    command_name = args[0];
  }

  CLI::App app{"s3sim: plays scenarios on the host platform with the SataS3Save driver, decodes boot-script "
               "tables, and imports real machines as scenarios",
               "s3sim"};
  app.require_subcommand(1);
  app.set_version_flag("--version", std::string(kVersionLine) + "\n" + kUsageLine);
  app.footer(kExitCodes);

  RunCommandOptions run_options;
  std::string image;
  std::string table_out;
  std::string report;
  std::string html;
  std::string colour = "auto";
  CLI::App* run = app.add_subcommand("run", "build the platform a scenario describes, play its steps, print the trace");
  run->allow_extras();
  run->add_option("SCENARIO", run_options.scenarios,
                  "scenario files (JSON, see s3sim-scenario(5)); - reads standard input; several are played one "
                  "process each")
      ->required();
  run->add_option("--image", image,
                  "which driver to load (overrides the scenario's \"image\"): efi or host for this build's, or the "
                  "path of a PE32+ image (write ./efi for a file named efi)");
  run->add_option("--table-out", table_out, "write the boot-script table as the resume path would read it at the end");
  run->add_option("--report", report, "write the facts of the trace as JSON");
  run->add_option("--html", html, "write the run as one self-contained HTML page: timeline, table fill, restore grid");
  std::string junit;
  run->add_option("--junit", junit, "write a JUnit XML report: a test case per expectation and per device verdict");
  run->add_flag("--strict", run_options.strict, "every warning fails the run (exit 1)");
  run->add_option("--jobs", run_options.jobs, "play this many scenarios at once (default 1)");
  bool quiet = false;
  bool verbose = false;
  auto* quiet_flag = run->add_flag("-q,--quiet", quiet, "print only the steps that failed and the result");
  run->add_flag("-v,--verbose", verbose, "print every record, LockBox change, private-data field and counter")
      ->excludes(quiet_flag);
  run->add_option("--color", colour,
                  "colour the trace: auto (on a terminal, unless NO_COLOR is set or TERM is dumb), always, never");
  run->footer(std::string("An output given as - goes to standard output (one at most), and the trace then to "
                          "standard error.\nAn output that names a directory gets a file per scenario named from it "
                          "(DIR/NAME.bin, .json, .html); with several\nscenarios --table-out, --report and --html must "
                          "name one, and --junit holds a suite per scenario.\n\n") +
              kExitCodes);

  DecodeOptions decode_options;
  CLI::App* decode = app.add_subcommand("decode", "print a boot-script table record by record");
  decode->allow_extras();
  decode->add_option("TABLE", decode_options.path, "table file, e.g. written by run --table-out; - reads standard input")
      ->required();
  decode->add_flag("--json", decode_options.json, "print JSON instead of text");
  decode->footer(kExitCodes);

  s3sim::tool::ImportOptions import_options;
  std::string import_output;
  CLI::App* import = app.add_subcommand(
      "import", "write a scenario from a machine's configuration: its SATA controllers, the bridges above them, the "
                "save request and the whole S3 cycle");
  import->allow_extras();
  import->add_option("SOURCE", import_options.sources,
                     "lspci -x/-xxx/-xxxx text, a sysfs devices directory or configuration files, told apart by "
                     "content (default: " + std::string(s3sim::tool::kDefaultSysfsDevices) + ", read only)");
  import->add_option("-o,--output", import_output, "write the scenario to FILE (default and -: standard output)");
  import->footer(kExitCodes);

  std::vector<std::string> parse_args = {"s3sim"};
  parse_args.insert(parse_args.end(), args.begin(), args.end());
  std::vector<char*> parse_argv;
  for (std::string& arg : parse_args) parse_argv.push_back(arg.data());
  try {
    app.parse(static_cast<int>(parse_argv.size()), parse_argv.data());
  } catch (const CLI::Success& done) {
    // --help and --version.
    errno = 0;
    app.exit(done);
    if (auto failure = FlushStream(std::cout, "standard output")) {
      std::cerr << Prefix(command_name) << *failure << "\n";
      return 2;
    }
    return 0;
  } catch (const CLI::ParseError& error) {
    std::cerr << Prefix(command_name) << error.what() << " (s3sim help" << (command_name.empty() ? "" : " ")
              << command_name << " lists the options)\n";
    return 2;
  }
  if (RefuseExtras(*run, std::cerr) || RefuseExtras(*decode, std::cerr) || RefuseExtras(*import, std::cerr)) return 2;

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
      if (!junit.empty()) run_options.junit = junit;
      run_options.verbosity = quiet ? Verbosity::kQuiet : verbose ? Verbosity::kVerbose : Verbosity::kNormal;
      if (colour != "auto" && colour != "always" && colour != "never") {
        std::cerr << "s3sim run: --color: \"" << colour << "\" is not auto, always or never"
                  << DidYouMean(colour, {"auto", "always", "never"}) << "\n";
        return 2;
      }
      // auto: colour only for a terminal, and never when NO_COLOR is set (to anything but the empty string)
      // or the terminal says it cannot show it (TERM=dumb).
      const char* no_colour = std::getenv("NO_COLOR");
      const char* term = std::getenv("TERM");
      const bool allowed = (no_colour == nullptr || *no_colour == '\0') && !(term && std::string_view(term) == "dumb");
      run_options.colour_out = colour == "always" || (colour == "auto" && allowed && isatty(STDOUT_FILENO));
      run_options.colour_err = colour == "always" || (colour == "auto" && allowed && isatty(STDERR_FILENO));
      return RunRunCommand(run_options, std::cout, std::cerr);
    }
    if (import->parsed()) {
      if (!import_output.empty()) import_options.output = import_output;
      return RunImportCommand(import_options, std::cout, std::cerr);
    }
    return RunDecodeCommand(decode_options, std::cout, std::cerr);
  } catch (const std::exception& error) {
    std::cerr << Prefix(command_name) << error.what() << "\n";
    return 2;
  }
}
