#include "tools/RunCommand.h"

#include <cerrno>

#include "tools/scenario/FileIo.h"
#include "tools/report/HtmlReport.h"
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

}  // namespace

int RunRunCommand(const RunCommandOptions& options, std::ostream& out, std::ostream& err) {
  std::vector<NamedPath> outputs;
  if (options.table_out) outputs.push_back({"--table-out", *options.table_out});
  if (options.report) outputs.push_back({"--report", *options.report});
  if (options.html) outputs.push_back({"--html", *options.html});
  std::vector<NamedPath> inputs = {{"the scenario", options.scenario}};
  if (options.image_path) inputs.push_back({"the --image file", *options.image_path});
  if (auto refusal = CheckOutputPaths(inputs, outputs)) {
    err << "s3sim run: " << *refusal << "\n";
    return 2;
  }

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

  // A refused scenario writes nothing and removes nothing: the files at the outputs' paths are the user's.
  Scenario scenario;
  try {
    scenario = LoadScenarioFile(options.scenario);
  } catch (const ScenarioError& error) {
    err << "s3sim run: " << error.what() << "\n";
    return 2;
  }

  // With an output on standard output, the trace goes to standard error.
  bool output_to_stdout = false;
  for (const NamedPath& output : outputs) output_to_stdout = output_to_stdout || output.path == kStandardStreamPath;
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
  if (options.table_out) {
    if (report.table.bytes.empty()) {
      err << "s3sim run: --table-out " << *options.table_out << ": there is no boot-script table ("
          << (report.table.note.empty() ? "none was found" : report.table.note) << "); "
          << (*options.table_out == kStandardStreamPath ? "nothing is written" : "the file is empty") << "\n";
    }
    write(options.table_out, std::string(report.table.bytes.begin(), report.table.bytes.end()));
  }
  if (options.html) write(options.html, HtmlReport(report));
  if (steps.failure()) report.output_errors.push_back(*steps.failure());
  const size_t errors_before_report = report.output_errors.size();
  write(options.report, ReportText(report));
  const bool report_file_written = options.report && *options.report != kStandardStreamPath &&
                                   report.output_errors.size() == errors_before_report;
  for (const std::string& error : report.output_errors) err << "s3sim run: " << error << "\n";
  const bool trace_failed_before = steps.failure().has_value();
  steps.End(report);
  if (steps.failure() && !trace_failed_before) {
    // The end of the trace was lost after the report was written: the report is written again to say so.
    report.output_errors.push_back(*steps.failure());
    err << "s3sim run: " << *steps.failure() << "\n";
    if (report_file_written) write(options.report, ReportText(report));
  }
  return report.ExitStatus();
}

}  // namespace s3sim::tool
