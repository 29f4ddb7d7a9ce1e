// SPDX-License-Identifier: BSD-2-Clause
// Plays a scenario on the host platform: builds the platform it describes, runs its steps in order, and
// notes after every step what changed (records, LockBox entries, the resume's replay and what it brought
// back) and where the run reached a state a firmware engineer would not expect. A step that cannot run
// ends the run; a failed expectation is noted and the run goes on.
#ifndef SATA_S3_TOOLS_SCENARIO_RUNNER_H_
#define SATA_S3_TOOLS_SCENARIO_RUNNER_H_

#include <optional>

#include "tools/run/RunReport.h"
#include "tools/scenario/Scenario.h"

namespace s3sim::tool {

// Told about the run as it goes, so a trace can be printed step by step.
class RunListener {
 public:
  virtual ~RunListener() = default;
  virtual void OnStart(const RunReport& /*report*/) {}
  virtual void OnStep(const RunReport& /*report*/, const StepReport& /*step*/) {}
  virtual void OnEnd(const RunReport& /*report*/) {}
};

struct RunOptions {
  std::optional<ImageKind> image;  // overrides the scenario's "image"
  bool strict = false;             // every warning fails the run
  // A PE32+ file loaded as the driver in place of the build's SataS3Save.efi (overrides `image`).
  std::optional<std::string> image_path;
};

RunReport RunScenario(const Scenario& scenario, const RunOptions& options = {}, RunListener* listener = nullptr);

// "00:1c.0" for a location a bus can hold, "absent (ff:00.0)" when a byte is 0xFF, "[03, 21, 09]" otherwise.
std::string CommandLocationText(const CommandLocation& location);

}  // namespace s3sim::tool

#endif  // SATA_S3_TOOLS_SCENARIO_RUNNER_H_
