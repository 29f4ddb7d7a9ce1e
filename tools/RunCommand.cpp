// SPDX-License-Identifier: BSD-2-Clause
#include "tools/RunCommand.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string_view>
#include <variant>

#include <fmt/format.h>

#include "tools/ProcessJobs.h"
#include "tools/scenario/FileIo.h"
#include "tools/report/HtmlReport.h"
#include "tools/report/JunitReport.h"
#include "tools/report/RunSummary.h"
#include "tools/scenario/TextEscape.h"
#include "tools/report/OutputFiles.h"
#include "tools/report/RunReportJson.h"
#include "tools/scenario/ScenarioParser.h"
#include "tools/run/ScenarioRunner.h"
#include "tools/report/TraceWriter.h"

namespace s3sim::tool {
namespace {

// Passes the steps on to the trace as they run, each flushed as it is printed, and holds back its end
// until the outputs are written: the result it prints must count an output that could not be written. The
// first write of the trace that fails is kept with its reason.
class StepsOnly : public RunListener {
 public:
  StepsOnly(TraceWriter& trace, std::ostream& stream, std::string name)
      : trace_(trace), stream_(stream), name_(std::move(name)) {}
  void OnStart(const RunReport& report) override {
    errno = 0;
    trace_.OnStart(report);
    Check();
  }
  void OnStep(const RunReport& report, const StepReport& step) override {
    errno = 0;
    trace_.OnStep(report, step);
    Check();
  }
  void End(const RunReport& report) {
    errno = 0;
    trace_.OnEnd(report);
    Check();
  }
  const std::optional<std::string>& failure() const { return failure_; }

 private:
  void Check() {
    auto failure = FlushStream(stream_, name_);
    if (failure && !failure_) failure_ = std::move(failure);
  }

  TraceWriter& trace_;
  std::ostream& stream_;
  std::string name_;
  std::optional<std::string> failure_;
};

std::string ReportText(const RunReport& report) {
  return RunReportJson(report).dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

namespace fs = std::filesystem;

// One scenario's run and the paths of its outputs, as resolved for it.
struct OneRun {
  std::string scenario;
  std::optional<std::string> table_out;
  std::optional<std::string> report;
  std::optional<std::string> html;
  std::optional<std::string> junit;  // the whole document, when this run is the only one
};

// What a run ends with, for the summary of several.
struct Outcome {
  int exit_status = 2;
  std::string result;       // "every step ran and every expectation held (exit 0)"
  std::string junit_suite;  // its <testsuite>
};

// Plays one scenario, writes its outputs and prints its trace: to `out`, or to `err` when an output goes
// to standard output.
Outcome RunOne(const OneRun& one, const RunCommandOptions& options, std::ostream& out, std::ostream& err) {
  Outcome outcome;
  // A refused scenario writes nothing and removes nothing: the files at the outputs' paths are the user's.
  Scenario scenario;
  try {
    scenario = LoadScenarioFile(one.scenario);
  } catch (const ScenarioError& error) {
    err << "s3sim run: " << error.what() << "\n";
    RunReport refused;
    refused.file = InputName(one.scenario);
    refused.error = error.what();
    outcome.result = std::string("refused: ") + error.what() + " (exit 2)";
    // Among several scenarios the JUnit document of the whole command shows it; alone, nothing is written.
    outcome.junit_suite = JunitSuite(refused);
    return outcome;
  }

  const bool output_to_stdout = one.table_out == kStandardStreamPath || one.report == kStandardStreamPath ||
                                one.html == kStandardStreamPath || one.junit == kStandardStreamPath;
  std::ostream& trace_stream = output_to_stdout ? err : out;
  const char* trace_stream_name = output_to_stdout ? "standard error" : "standard output";
  TraceWriter trace(trace_stream, {options.verbosity, output_to_stdout ? options.colour_err : options.colour_out});
  StepsOnly steps(trace, trace_stream, trace_stream_name);
  RunOptions run_options;
  run_options.image = options.image;
  run_options.image_path = options.image_path;
  run_options.strict = options.strict;
  RunReport report = RunScenario(scenario, run_options, &steps);
  if (report.error) err << "s3sim run: " << *report.error << "\n";

  auto write = [&](const std::optional<std::string>& path, const std::string& text) {
    if (!path) return;
    try {
      WriteOutput(*path, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), out);
    } catch (const ToolError& error) {
      report.output_errors.push_back(error.what());
    }
  };
  // The outputs are written even when the run stopped: what was reached is what there is to look at. The
  // report comes last, so that its result counts every other output that could not be written, the trace
  // so far included.
  if (one.table_out) {
    if (report.table.bytes.empty()) {
      err << "s3sim run: --table-out " << *one.table_out << ": there is no boot-script table ("
          << (report.table.note.empty() ? "none was found" : report.table.note) << "); "
          << (*one.table_out == kStandardStreamPath ? "nothing is written" : "the file is empty") << "\n";
    }
    write(one.table_out, std::string(report.table.bytes.begin(), report.table.bytes.end()));
  }
  if (one.html) write(one.html, HtmlReport(report));
  if (one.junit) write(one.junit, JunitDocument({JunitSuite(report)}));
  if (steps.failure()) report.output_errors.push_back(*steps.failure());
  const size_t errors_before_report = report.output_errors.size();
  if (one.report) write(one.report, ReportText(report));  // the report is built only when it is asked for
  const bool report_file_written = one.report && *one.report != kStandardStreamPath &&
                                   report.output_errors.size() == errors_before_report;
  for (const std::string& error : report.output_errors) err << "s3sim run: " << error << "\n";
  const bool trace_failed_before = steps.failure().has_value();
  steps.End(report);
  if (steps.failure() && !trace_failed_before) {
    // The end of the trace was lost after the report was written: the report is written again to say so.
    report.output_errors.push_back(*steps.failure());
    err << "s3sim run: " << *steps.failure() << "\n";
    if (report_file_written) write(one.report, ReportText(report));
  }
  outcome.exit_status = report.ExitStatus();
  outcome.result = ResultText(report).substr(std::string_view("result: ").size());
  outcome.junit_suite = JunitSuite(report);
  return outcome;
}

// An output that names a directory: an existing one, or a path that ends in '/'.
bool NamesDirectory(const std::string& path) {
  std::error_code error;
  return !path.empty() && path != kStandardStreamPath && (path.back() == '/' || fs::is_directory(path, error));
}

// The file an output that names a directory gets for a scenario: DIR/STEM.EXT, the stem "stdin" for "-".
std::string PathInDirectory(const std::string& dir, const std::string& scenario, std::string_view extension) {
  const std::string stem = scenario == kStandardStreamPath ? "stdin" : fs::path(scenario).stem().string();
  return (fs::path(dir) / (stem + std::string(extension))).string();
}

// Each scenario's run with its outputs' paths; the outputs of all of them are checked against each other,
// the scenarios and the image before anything runs.
std::variant<std::vector<OneRun>, std::string> PlanRuns(const RunCommandOptions& options) {
  const bool several = options.scenarios.size() > 1;
  struct PerScenario {
    const char* option;
    const std::optional<std::string>* path;
    std::optional<std::string> OneRun::*field;
    std::string_view extension;
  };
  const PerScenario per_scenario[] = {{"--table-out", &options.table_out, &OneRun::table_out, ".bin"},
                                      {"--report", &options.report, &OneRun::report, ".json"},
                                      {"--html", &options.html, &OneRun::html, ".html"}};
  size_t from_stdin = 0;
  for (const std::string& scenario : options.scenarios) from_stdin += scenario == kStandardStreamPath;
  if (from_stdin > 1) return std::string("standard input (-) is given as a scenario more than once");

  std::vector<OneRun> runs;
  for (const std::string& scenario : options.scenarios) {
    OneRun one;
    one.scenario = scenario;
    for (const PerScenario& output : per_scenario) {
      if (!*output.path) continue;
      const std::string& path = **output.path;
      if (NamesDirectory(path)) {
        one.*output.field = PathInDirectory(path, scenario, output.extension);
      } else if (several) {
        return fmt::format("{} {}: with several scenarios, {} names a directory, which gets a file per scenario "
                           "named from it",
                           output.option, path, output.option);
      } else {
        one.*output.field = path;
      }
    }
    if (!several) one.junit = options.junit;
    runs.push_back(std::move(one));
  }

  std::vector<NamedPath> inputs;
  for (const std::string& scenario : options.scenarios) inputs.push_back({"the scenario " + InputName(scenario), scenario});
  if (options.image_path) inputs.push_back({"the --image file", *options.image_path});
  std::vector<NamedPath> outputs;
  for (const OneRun& one : runs) {
    if (one.table_out) outputs.push_back({"--table-out", *one.table_out});
    if (one.report) outputs.push_back({"--report", *one.report});
    if (one.html) outputs.push_back({"--html", *one.html});
  }
  if (options.junit) outputs.push_back({"--junit", *options.junit});
  if (auto refusal = CheckOutputPaths(inputs, outputs)) return *refusal;
  return runs;
}

// What one of several runs printed and ended with.
struct ChildRun {
  Outcome outcome;
  std::string out;
  std::string err;
};

int RunSeveral(const std::vector<OneRun>& runs, const RunCommandOptions& options, std::ostream& out,
               std::ostream& err) {
  // Each trace whole, in the order given, as soon as every one before it is printed too.
  const bool junit_to_stdout = options.junit == kStandardStreamPath;
  std::ostream& trace_stream = junit_to_stdout ? err : out;
  std::vector<bool> finished(runs.size(), false);
  std::vector<ChildRun> pending(runs.size());
  size_t printed = 0;
  bool any_shown = false;
  auto print_done = [&]() {
    while (printed < runs.size() && finished[printed]) {
      // Quiet, a scenario that passed has nothing to show but its summary line.
      const bool shown = (options.verbosity != Verbosity::kQuiet || pending[printed].outcome.exit_status != 0) &&
                         !pending[printed].out.empty();
      if (shown && any_shown) trace_stream << "\n";
      if (shown) trace_stream << pending[printed].out;
      any_shown = any_shown || shown;
      trace_stream.flush();
      err << pending[printed].err;
      err.flush();
      ++printed;
    }
  };
  // Each child plays one scenario into strings and hands back its outcome and what it printed.
  auto job = [&](size_t index) {
    std::ostringstream child_out;
    std::ostringstream child_err;
    Outcome outcome;
    try {
      outcome = RunOne(runs[index], options, child_out, child_err);
    } catch (const std::exception& error) {
      child_err << "s3sim run: " << error.what() << "\n";
      outcome.result = std::string("stopped: ") + error.what() + " (exit 2)";
    }
    return JobOutput{outcome.exit_status, {outcome.result, outcome.junit_suite, child_out.str(), child_err.str()}};
  };
  auto done = [&](size_t index, const JobResult& job_result) {
    ChildRun& result = pending[index];
    if (job_result.output && job_result.output->fields.size() == 4) {
      const std::vector<std::string>& fields = job_result.output->fields;
      result = {{job_result.output->exit_status, fields[0], fields[1]}, fields[2], fields[3]};
    } else {
      // Ended before it could say anything (a fault the platform did not catch).
      RunReport crashed;
      crashed.file = InputName(runs[index].scenario);
      crashed.error = "the run " + (job_result.why.empty() ? std::string("ended without a result") : job_result.why);
      result = {{2, "stopped: " + *crashed.error + " (exit 2)", JunitSuite(crashed)}, "",
                "s3sim run: " + crashed.file + ": " + *crashed.error + "\n"};
    }
    finished[index] = true;
    print_done();
  };
  std::cout.flush();
  std::cerr.flush();
  RunJobs(runs.size(), options.jobs, job, done);
  const std::vector<ChildRun>& results = pending;

  int worst = 0;
  size_t passed = 0;
  size_t failed = 0;
  size_t stopped = 0;
  std::vector<std::string> suites;
  for (const ChildRun& result : results) {
    worst = std::max(worst, result.outcome.exit_status);
    ++(result.outcome.exit_status == 0 ? passed : result.outcome.exit_status == 1 ? failed : stopped);
    suites.push_back(result.outcome.junit_suite);
  }
  if (options.junit) {
    std::string text = JunitDocument(suites);
    try {
      WriteOutput(*options.junit, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), out);
    } catch (const ToolError& error) {
      err << "s3sim run: " << error.what() << "\n";
      worst = 2;
    }
  }
  errno = 0;
  trace_stream << fmt::format("{}{} scenarios:\n", any_shown ? "\n" : "", runs.size());
  for (size_t i = 0; i < runs.size(); ++i) {
    trace_stream << fmt::format("  {}: {}\n", EscapeControls(InputName(runs[i].scenario)), results[i].outcome.result);
  }
  trace_stream << fmt::format("total: {} passed, {} failed, {} stopped or refused (exit {})\n", passed, failed,
                              stopped, worst);
  if (auto failure = FlushStream(trace_stream, junit_to_stdout ? "standard error" : "standard output")) {
    err << "s3sim run: " << *failure << "\n";
    worst = 2;
  }
  return worst;
}

}  // namespace

int RunRunCommand(const RunCommandOptions& options, std::ostream& out, std::ostream& err) {
  if (options.jobs == 0 || options.jobs > kMaxJobs) {
    err << fmt::format("s3sim run: --jobs {}: give 1 to {} scenarios at a time\n", options.jobs, kMaxJobs);
    return 2;
  }
  auto plan = PlanRuns(options);
  if (auto* refusal = std::get_if<std::string>(&plan)) {
    err << "s3sim run: " << *refusal << "\n";
    return 2;
  }
  const std::vector<OneRun>& runs = std::get<std::vector<OneRun>>(plan);

  // The image is read when the driver loads; what cannot be read as a file at all is refused now (a FIFO
  // would block the load).
  if (options.image_path) {
    try {
      ReadFileBytes(*options.image_path, kMaxImageFileBytes);
    } catch (const ToolError& error) {
      err << "s3sim run: --image " << error.what() << "\n";
      return 2;
    }
  }
  if (runs.size() == 1) return RunOne(runs.front(), options, out, err).exit_status;
  return RunSeveral(runs, options, out, err);
}

}  // namespace s3sim::tool
