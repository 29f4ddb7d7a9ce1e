#include "tools/RunCommand.h"

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <sstream>
#include <string_view>
#include <variant>

#include <fmt/format.h>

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
    outcome.junit_suite = JunitSuite(refused);
    if (one.junit) {
      std::string text = JunitDocument({outcome.junit_suite});
      try {
        WriteOutput(*one.junit, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), out);
      } catch (const ToolError& failure) {
        err << "s3sim run: " << failure.what() << "\n";
      }
    }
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
  write(one.report, ReportText(report));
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
  return path != kStandardStreamPath && (path.back() == '/' || fs::is_directory(path, error));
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

// What a child process hands back: its outcome and both streams, each as a length and its bytes.
void AppendField(std::string& blob, const std::string& field) {
  const uint64_t size = field.size();
  blob.append(reinterpret_cast<const char*>(&size), sizeof size);
  blob += field;
}

std::optional<std::string> TakeField(std::string_view& blob) {
  uint64_t size = 0;
  if (blob.size() < sizeof size) return std::nullopt;
  std::memcpy(&size, blob.data(), sizeof size);
  blob.remove_prefix(sizeof size);
  if (size > blob.size()) return std::nullopt;
  std::string field(blob.substr(0, size));
  blob.remove_prefix(size);
  return field;
}

struct ChildRun {
  Outcome outcome;
  std::string out;
  std::string err;
};

// Plays the scenarios one process each, `jobs` at a time (one platform per process: the machine's memory
// sits at fixed addresses), and collects what each printed. The children's outputs go to files only.
std::vector<ChildRun> RunChildren(const std::vector<OneRun>& runs, const RunCommandOptions& options,
                                  const std::function<void(size_t, const ChildRun&)>& done) {
  std::vector<ChildRun> results(runs.size());
  struct Running {
    pid_t pid;
    int result_fd;
    size_t index;
  };
  std::vector<Running> running;
  size_t next = 0;
  std::cout.flush();
  std::cerr.flush();
  while (next < runs.size() || !running.empty()) {
    while (running.size() < options.jobs && next < runs.size()) {
      const size_t index = next++;
      int result_fd = memfd_create("s3sim-run", MFD_CLOEXEC);
      if (result_fd < 0) throw ToolError(fmt::format("cannot start a run: {}", std::strerror(errno)));
      const pid_t pid = fork();
      if (pid < 0) {
        close(result_fd);
        throw ToolError(fmt::format("cannot start a run: {}", std::strerror(errno)));
      }
      if (pid == 0) {
        std::ostringstream out;
        std::ostringstream err;
        int status = 2;
        std::string blob;
        try {
          Outcome outcome = RunOne(runs[index], options, out, err);
          status = outcome.exit_status;
          AppendField(blob, std::to_string(status));
          AppendField(blob, outcome.result);
          AppendField(blob, outcome.junit_suite);
        } catch (const std::exception& error) {
          err << "s3sim run: " << error.what() << "\n";
          AppendField(blob, "2");
          AppendField(blob, std::string("stopped: ") + error.what() + " (exit 2)");
          AppendField(blob, "");
        }
        AppendField(blob, out.str());
        AppendField(blob, err.str());
        size_t written = 0;
        while (written < blob.size()) {
          ssize_t wrote = write(result_fd, blob.data() + written, blob.size() - written);
          if (wrote < 0 && errno == EINTR) continue;
          if (wrote <= 0) _exit(2);
          written += static_cast<size_t>(wrote);
        }
        // No handler of the parent's (its streams' buffers, its exit hooks) runs in the child.
        _exit(status);
      }
      running.push_back({pid, result_fd, index});
    }
    int status = 0;
    const pid_t pid = waitpid(-1, &status, 0);
    if (pid < 0) {
      if (errno == EINTR) continue;
      throw ToolError(fmt::format("cannot wait for a run: {}", std::strerror(errno)));
    }
    auto child = std::find_if(running.begin(), running.end(), [&](const Running& r) { return r.pid == pid; });
    if (child == running.end()) continue;
    ChildRun& result = results[child->index];
    std::string blob;
    char chunk[65536];
    lseek(child->result_fd, 0, SEEK_SET);
    for (ssize_t got; (got = read(child->result_fd, chunk, sizeof chunk)) != 0;) {
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) break;
      blob.append(chunk, static_cast<size_t>(got));
    }
    close(child->result_fd);
    std::string_view rest = blob;
    auto code = TakeField(rest);
    auto result_text = TakeField(rest);
    auto junit = TakeField(rest);
    auto out = TakeField(rest);
    auto err = TakeField(rest);
    if (err && WIFEXITED(status)) {
      result.outcome = {WEXITSTATUS(status), *result_text, *junit};
      result.out = std::move(*out);
      result.err = std::move(*err);
    } else {
      // Ended by a signal before it could say anything (a fault the platform did not catch).
      const std::string why = WIFSIGNALED(status) ? fmt::format("ended by signal {} ({})", WTERMSIG(status),
                                                                strsignal(WTERMSIG(status)))
                                                  : "ended without a result";
      RunReport crashed;
      crashed.file = InputName(runs[child->index].scenario);
      crashed.error = "the run " + why;
      result.outcome = {2, "stopped: the run " + why + " (exit 2)", JunitSuite(crashed)};
      result.err = "s3sim run: " + crashed.file + ": the run " + why + "\n";
    }
    const size_t index = child->index;
    running.erase(child);
    done(index, result);
  }
  return results;
}

int RunSeveral(const std::vector<OneRun>& runs, const RunCommandOptions& options, std::ostream& out,
               std::ostream& err) {
  // Each trace whole, in the order given, as soon as every one before it is printed too.
  const bool junit_to_stdout = options.junit == kStandardStreamPath;
  std::ostream& trace_stream = junit_to_stdout ? err : out;
  std::vector<bool> finished(runs.size(), false);
  std::vector<ChildRun> pending(runs.size());
  size_t printed = 0;
  auto done = [&](size_t index, const ChildRun& result) {
    finished[index] = true;
    pending[index] = result;
    while (printed < runs.size() && finished[printed]) {
      // Quiet, a scenario that passed has nothing to show but its summary line.
      const bool shown = options.verbosity != Verbosity::kQuiet || pending[printed].outcome.exit_status != 0;
      if (shown && printed != 0) trace_stream << "\n";
      if (shown) trace_stream << pending[printed].out;
      trace_stream.flush();
      err << pending[printed].err;
      err.flush();
      ++printed;
    }
  };
  errno = 0;
  const std::vector<ChildRun> results = RunChildren(runs, options, done);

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
  trace_stream << fmt::format("\n{} scenarios:\n", runs.size());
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
