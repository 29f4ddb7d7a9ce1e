// SPDX-License-Identifier: BSD-2-Clause
// The counts a run ends with, for the last lines of the trace and the report's "result": steps played,
// expectations held and failed, every warning with its step, and the devices the last resume brought back.
#ifndef SATA_S3_TOOLS_RUN_SUMMARY_H_
#define SATA_S3_TOOLS_RUN_SUMMARY_H_

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "tools/run/RunReport.h"

namespace s3sim::tool {

struct WarningRef {
  std::optional<size_t> step;  // the step's index in the file; nullopt for the implicit first load
  std::string text;
};

// One device by the last resume: what was recorded for it, and every register that did not come back,
// against the last suspend and, from the second cycle on, against the first.
struct DeviceSummary {
  PciLocation at;
  PciDeviceKind kind = PciDeviceKind::kPlain;
  size_t recorded = 0;       // registers the replay wrote
  size_t recorded_back = 0;  // of those, as before the suspend
  size_t compared = 0;       // every register compared, each once
  size_t suspend_step = 0;   // the last suspend
  Baseline baseline = Baseline::kOnly;
  std::vector<RegisterVerdict> not_back;  // against the last suspend
  std::optional<size_t> first_suspend_step;
  std::vector<RegisterVerdict> not_back_first;  // against the first, those not_back does not already name
  bool Back() const { return not_back.empty() && not_back_first.empty(); }
};

struct RunSummary {
  size_t steps_total = 0;  // in the scenario, the implicit first load included
  size_t steps_run = 0;    // played, the one that could not run included
  size_t expectations_held = 0;
  size_t expectations_failed = 0;
  std::vector<WarningRef> warnings;
  // By the last resume: a device is back when every register compared holds the value it had before the
  // last suspend and, from the second cycle on, before the first.
  size_t devices_back = 0;
  size_t devices_not_back = 0;
  std::vector<DeviceSummary> devices;  // by the last resume; empty when none ran
  size_t requests = 0;                 // "smi" and "smi-bytes" steps played
  // Requests answered with an error status, or whose message or a range of which the buffer guard refused.
  size_t requests_refused = 0;
};

RunSummary Summarize(const RunReport& report);

// What follows "NOT BACK" for a device that is not: each baseline that finds a register not back, with every
// such register, its values and changed bits: " against the suspend at [7]: Command (0x04, 16-bit) 0x0107 ->
// 0x0007 (bit 8 SERR# Enable 1 -> 0, part recorded)".
std::string NotBackText(const DeviceSummary& device);

// The result line: "result: every step ran and every expectation held (exit 0)", "result: 2 expectations
// failed (exit 1)", "result: stopped: ... (exit 2)".
std::string ResultText(const RunReport& report);

// "[3] " for a step of the file, "[-] " for the implicit first load.
std::string StepTag(const std::optional<size_t>& step);

}  // namespace s3sim::tool

#endif  // SATA_S3_TOOLS_RUN_SUMMARY_H_
