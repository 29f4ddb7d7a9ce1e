#include "tools/RunSummary.h"

#include <fmt/format.h>

namespace s3sim::tool {

RunSummary Summarize(const RunReport& report) {
  RunSummary summary;
  summary.steps_total = report.planned_steps;
  summary.steps_run = report.steps.size();
  summary.expectations_held = report.held_expectations;
  summary.expectations_failed = report.failed_expectations;
  for (const StepReport& step : report.steps) {
    for (const std::string& warning : step.warnings) {
      summary.warnings.push_back({step.implicit ? std::nullopt : std::optional<size_t>(step.index), warning});
    }
  }
  if (report.last_restore) {
    for (const DeviceRestoreReport& device : report.last_restore->devices) {
      bool back = device.AllRecordedRestored() && device.NamedRestored() == device.named.size();
      ++(back ? summary.devices_back : summary.devices_not_back);
    }
  }
  return summary;
}

std::string StepTag(const std::optional<size_t>& step) { return step ? fmt::format("[{}]", *step) : "[-]"; }

}  // namespace s3sim::tool
