// The counts a run ends with, for the last lines of the trace and the report's "result": steps played,
// expectations held and failed, every warning with its step, and the devices the last resume brought back.
#ifndef SATA_S3_TOOLS_RUN_SUMMARY_H_
#define SATA_S3_TOOLS_RUN_SUMMARY_H_

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "tools/RunReport.h"

namespace s3sim::tool {

struct WarningRef {
  std::optional<size_t> step;  // the step's index in the file; nullopt for the implicit first load
  std::string text;
};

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
};

RunSummary Summarize(const RunReport& report);

// "[3] " for a step of the file, "[-] " for the implicit first load.
std::string StepTag(const std::optional<size_t>& step);

}  // namespace s3sim::tool

#endif  // SATA_S3_TOOLS_RUN_SUMMARY_H_
