#include "tools/RunCommand.h"

#include "tools/FileIo.h"
#include "tools/RunReportJson.h"
#include "tools/ScenarioParser.h"
#include "tools/ScenarioRunner.h"
#include "tools/TraceWriter.h"

namespace s3sim::tool {

int RunRunCommand(const RunCommandOptions& options, std::ostream& out, std::ostream& err) {
  Scenario scenario;
  try {
    scenario = LoadScenarioFile(options.scenario);
  } catch (const ScenarioError& error) {
    err << "s3sim run: " << error.what() << "\n";
    return 2;
  }

  TraceWriter trace(out);
  RunOptions run_options;
  run_options.image = options.image;
  run_options.strict = options.strict;
  RunReport report = RunScenario(scenario, run_options, &trace);
  if (report.error) err << "s3sim run: " << *report.error << "\n";

  // The outputs are written even when the run stopped: what was reached is what there is to look at.
  int status = report.ExitStatus();
  try {
    if (options.table_out) {
      if (report.table.bytes.empty()) {
        err << "s3sim run: --table-out " << *options.table_out << ": there is no boot-script table ("
            << (report.table.note.empty() ? "none was found" : report.table.note) << "); the file is empty\n";
      }
      WriteFileBytes(*options.table_out, report.table.bytes);
    }
    if (options.report) {
      WriteFileText(*options.report,
                    RunReportJson(report).dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n");
    }
  } catch (const ToolError& error) {
    err << "s3sim run: " << error.what() << "\n";
    status = 2;
  }
  return status;
}

}  // namespace s3sim::tool
