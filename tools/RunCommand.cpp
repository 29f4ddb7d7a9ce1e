#include "tools/RunCommand.h"

#include "tools/scenario/FileIo.h"
#include "tools/report/HtmlReport.h"
#include "tools/report/OutputFiles.h"
#include "tools/report/RunReportJson.h"
#include "tools/scenario/ScenarioParser.h"
#include "tools/run/ScenarioRunner.h"
#include "tools/report/TraceWriter.h"

namespace s3sim::tool {
namespace {

// Passes the steps on to the trace as they run, and holds back its end until the outputs are written:
// the result it prints must count an output that could not be written.
class StepsOnly : public RunListener {
 public:
  explicit StepsOnly(RunListener& trace) : trace_(trace) {}
  void OnStart(const RunReport& report) override { trace_.OnStart(report); }
  void OnStep(const RunReport& report, const StepReport& step) override { trace_.OnStep(report, step); }

 private:
  RunListener& trace_;
};

std::string ReportText(const RunReport& report) {
  return RunReportJson(report).dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

}  // namespace

int RunRunCommand(const RunCommandOptions& options, std::ostream& out, std::ostream& err) {
  const bool report_to_stdout = options.report && *options.report == "-";
  std::vector<NamedPath> outputs;
  if (options.table_out) outputs.push_back({"--table-out", *options.table_out});
  if (options.report && !report_to_stdout) outputs.push_back({"--report", *options.report});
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

  Scenario scenario;
  try {
    scenario = LoadScenarioFile(options.scenario);
  } catch (const ScenarioError& error) {
    err << "s3sim run: " << error.what() << "\n";
    // There is no run: an earlier run's outputs at these paths must not pass for this one's.
    for (const NamedPath& output : outputs) RemoveStaleOutput(output.path);
    return 2;
  }

  // With the report on standard output, the trace goes to standard error.
  TraceWriter trace(report_to_stdout ? err : out,
                    {options.verbosity, report_to_stdout ? options.colour_err : options.colour_out});
  StepsOnly steps(trace);
  RunOptions run_options;
  run_options.image = options.image;
  run_options.image_path = options.image_path;
  run_options.strict = options.strict;
  RunReport report = RunScenario(scenario, run_options, &steps);
  if (report.error) err << "s3sim run: " << *report.error << "\n";

  // The outputs are written even when the run stopped: what was reached is what there is to look at.
  if (options.table_out) {
    if (report.table.bytes.empty()) {
      err << "s3sim run: --table-out " << *options.table_out << ": there is no boot-script table ("
          << (report.table.note.empty() ? "none was found" : report.table.note) << "); the file is empty\n";
    }
    try {
      ReplaceFile(*options.table_out, report.table.bytes);
    } catch (const ToolError& error) {
      report.output_errors.push_back(error.what());
    }
  }
  if (report_to_stdout) {
    out << ReportText(report);
    out.flush();
  } else if (options.report) {
    try {
      std::string text = ReportText(report);
      ReplaceFile(*options.report, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    } catch (const ToolError& error) {
      report.output_errors.push_back(error.what());
    }
  }
  if (options.html) {
    try {
      std::string text = HtmlReport(report);
      ReplaceFile(*options.html, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    } catch (const ToolError& error) {
      report.output_errors.push_back(error.what());
    }
  }
  for (const std::string& error : report.output_errors) err << "s3sim run: " << error << "\n";
  trace.OnEnd(report);
  return report.ExitStatus();
}

}  // namespace s3sim::tool
