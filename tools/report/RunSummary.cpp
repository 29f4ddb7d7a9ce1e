#include "tools/report/RunSummary.h"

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
      DeviceSummary line{device.location, device.kind,        device.recorded.size(), device.RecordedRestored(),
                         device.named.size(), device.NamedRestored(), MissedRegisters(device)};
      ++(line.Back() ? summary.devices_back : summary.devices_not_back);
      summary.devices.push_back(std::move(line));
    }
  }
  for (const StepReport& step : report.steps) {
    if (!IsRequest(step.kind)) continue;
    ++summary.requests;
    bool refused = step.status && (*step.status >> 63) != 0;
    for (const GuardCall& call : step.guard_calls) refused = refused || (call.status >> 63) != 0;
    if (refused) ++summary.requests_refused;
  }
  return summary;
}

std::vector<DeviceSummary::Missed> MissedRegisters(const DeviceRestoreReport& device) {
  std::vector<DeviceSummary::Missed> missed;
  for (const RegisterComparison& reg : device.named) {
    if (reg.restored()) continue;
    bool whole = false;
    bool part = false;
    for (const RegisterComparison& other : device.recorded) {
      whole = whole || (other.offset <= reg.offset && reg.offset + reg.width <= other.offset + other.width);
      part = part || (other.offset < reg.offset + reg.width && reg.offset < other.offset + other.width);
    }
    if (!whole) missed.push_back({reg.name, part});
  }
  return missed;
}

std::string ResultText(const RunReport& report) {
  auto plural = [](size_t n, const char* one, const char* many) { return fmt::format("{} {}", n, n == 1 ? one : many); };
  switch (report.ExitStatus()) {
    case 0:
      return "result: every step ran and every expectation held (exit 0)";
    case 1:
      if (report.failed_expectations != 0) {
        return fmt::format("result: {} failed (exit 1)", plural(report.failed_expectations, "expectation", "expectations"));
      }
      return fmt::format("result: {} with --strict (exit 1)", plural(report.WarningCount(), "warning", "warnings"));
    default:
      if (report.error) return "result: stopped: " + *report.error + " (exit 2)";
      return "result: an output could not be written: " + report.output_errors.front() + " (exit 2)";
  }
}

std::string StepTag(const std::optional<size_t>& step) { return step ? fmt::format("[{}]", *step) : "[-]"; }

}  // namespace s3sim::tool
