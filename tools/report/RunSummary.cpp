// SPDX-License-Identifier: BSD-2-Clause
#include "tools/report/RunSummary.h"

#include <fmt/format.h>

namespace s3sim::tool {

// Reduces a run report to counts and per-device lines, and words them for the end of the trace.
// Summarize reads the steps twice, first for warnings and later for requests, with the last
// restore's devices in between; the report itself is never changed. NotBackText works from a
// DeviceSummary filled there, while ResultText goes back to the report and follows its exit
// status.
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
      DeviceSummary line;
      line.at = device.location;
      line.kind = device.kind;
      line.recorded = device.recorded.size();
      line.recorded_back = device.RecordedRestored();
      line.compared = device.Registers().size();
      line.suspend_step = report.last_restore_suspend_step.value_or(0);
      // A first-suspend report means two baselines are in play, so this one must be told apart as
      // the last.
      line.baseline = report.last_restore_first ? Baseline::kLast : Baseline::kOnly;
      line.not_back = device.NotBack();
      if (report.last_restore_first) {
        line.first_suspend_step = report.first_suspend_step;
        line.not_back_first = LostSinceFirst(line.not_back, report.last_restore_first->Find(device.location));
      }
      // Back() reads both lists, so this has to run after they are filled and before the move
      // below empties them.
      ++(line.Back() ? summary.devices_back : summary.devices_not_back);
      summary.devices.push_back(std::move(line));
    }
  }
  for (const StepReport& step : report.steps) {
    if (!IsRequest(step.kind)) continue;
    ++summary.requests;
    // Bit 63 marks an error status: 0x8000000000000002 >> 63 is 1, while a success of 0 gives 0.
    bool refused = step.status && (*step.status >> 63) != 0;
    // A refused guard call counts even when the request itself reports success; several refusals
    // still make one refused request.
    for (const GuardCall& call : step.guard_calls) refused = refused || (call.status >> 63) != 0;
    if (refused) ++summary.requests_refused;
  }
  return summary;
}

std::string NotBackText(const DeviceSummary& device) {
  std::string text;
  if (!device.not_back.empty()) {
    text += fmt::format(" {}: {}", BaselineText(device.suspend_step, device.baseline), RegisterVerdictsText(device.not_back));
  }
  if (!device.not_back_first.empty()) {
    text += fmt::format("{}{}: {}", text.empty() ? " " : "; and ",
                        BaselineText(device.first_suspend_step.value_or(0), Baseline::kFirst),
                        RegisterVerdictsText(device.not_back_first));
  }
  return text;
}

std::string ResultText(const RunReport& report) {
  auto plural = [](size_t n, const char* one, const char* many) { return fmt::format("{} {}", n, n == 1 ? one : many); };
  switch (report.ExitStatus()) {
    case 0:
      return "result: every step ran and every expectation held (exit 0)";
    case 1:
      // Failed expectations take precedence: warnings are named as the cause only when no
      // expectation failed.
      if (report.failed_expectations != 0) {
        return fmt::format("result: {} failed (exit 1)", plural(report.failed_expectations, "expectation", "expectations"));
      }
      return fmt::format("result: {} with --strict (exit 1)", plural(report.WarningCount(), "warning", "warnings"));
    default:
      if (report.error) return "result: stopped: " + *report.error + " (exit 2)";
      // Without an error, this status must come with at least one entry in output_errors, since
      // front() needs one.
      return "result: an output could not be written: " + report.output_errors.front() + " (exit 2)";
  }
}

std::string StepTag(const std::optional<size_t>& step) { return step ? fmt::format("[{}]", *step) : "[-]"; }

}  // namespace s3sim::tool
