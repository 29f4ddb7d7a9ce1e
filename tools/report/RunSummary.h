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

// One device by the last resume: what was recorded for it and what came back. A register is "missed" when
// the model names it, it did not come back, and no replayed record wrote all of it.
struct DeviceSummary {
  PciLocation at;
  PciDeviceKind kind = PciDeviceKind::kPlain;
  size_t recorded = 0;       // registers the replay wrote
  size_t recorded_back = 0;  // of those, as before the suspend
  size_t named = 0;
  size_t named_back = 0;
  struct Missed {
    std::string name;
    bool part_recorded = false;  // a record wrote some of its bytes, not all
  };
  std::vector<Missed> missed;
  bool Back() const { return recorded_back == recorded && named_back == named; }
};

// What a device's restore report says of a named register that did not come back.
std::vector<DeviceSummary::Missed> MissedRegisters(const DeviceRestoreReport& device);

struct RunSummary {
  size_t steps_total = 0;  // in the scenario, the implicit first load included
  size_t steps_run = 0;    // played, the one that could not run included
  size_t expectations_held = 0;
  size_t expectations_failed = 0;
  std::vector<WarningRef> warnings;
  // By the last resume's restore report: a device is back when every register its model names and every
  // register the replay wrote holds the value it had before the suspend.
  size_t devices_back = 0;
  size_t devices_not_back = 0;
  std::vector<DeviceSummary> devices;  // by the last resume; empty when none ran
  size_t requests = 0;                 // "smi" and "smi-bytes" steps played
  // Requests answered with an error status, or whose message or a range of which the buffer guard refused.
  size_t requests_refused = 0;
};

RunSummary Summarize(const RunReport& report);

// The result line: "result: every step ran and every expectation held (exit 0)", "result: 2 expectations
// failed (exit 1)", "result: stopped: ... (exit 2)".
std::string ResultText(const RunReport& report);

// "[3] " for a step of the file, "[-] " for the implicit first load.
std::string StepTag(const std::optional<size_t>& step);

}  // namespace s3sim::tool

#endif  // SATA_S3_TOOLS_RUN_SUMMARY_H_
