// SPDX-License-Identifier: BSD-2-Clause
// The runner of one scenario, shared by the files that play its steps (tools/run/Play*.cpp): the platform it
// builds, what it observed before the step being played, and the state of the S3 cycle. Private to
// tools/run/ScenarioRunner.cpp and the step files.
#ifndef SATA_S3_TOOLS_RUNNER_H_
#define SATA_S3_TOOLS_RUNNER_H_

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "Guids.h"
#include "sim/loader/ModuleImage.h"
#include "sim/memory/PhysicalMemory.h"
#include "sim/Platform.h"
#include "tools/run/CycleExpectations.h"
#include "tools/run/RecordText.h"
#include "tools/run/StepObserver.h"
#include "tools/scenario/StatusText.h"
#include "tools/run/ScenarioRunner.h"

namespace s3sim::tool {

constexpr bool IsError(uint64_t status) { return (status >> 63) != 0; }

inline bool Absent(const CommandLocation& location) {
  return location[0] == 0xFF || location[1] == 0xFF || location[2] == 0xFF;
}

// What stood before a step that the checks after it look back at: the boot-script private data and
// where the table was read from.
struct PrivateDataBefore {
  std::optional<ScriptTablePrivateData> boot;
  std::optional<ScriptTablePrivateData> smm;
  TableSource table_source = TableSource::kNone;
};

// The records a save command should make with every record accepted, or nullopt for a command that saves
// nothing. `copies` is the number of handlers that took the message.
struct SaveCommand {
  uint32_t signature = 0;
  CommandLocation bridge = kAbsentLocation;
  CommandLocation controller = kAbsentLocation;
  uint8_t save_type = 0;
};

struct PendingRequest {
  SaveCommand command;
  SmiResult result;
  size_t handlers_before = 0;  // under the driver's GUID, before the request
};

class Runner {
 public:
  Runner(const Scenario& scenario, const RunOptions& options, RunListener* listener)
      : scenario_(scenario), listener_(listener) {
    report_.file = scenario.file;
    report_.description = scenario.description;
    report_.image = options.image_path ? ImageKind::kEfi : options.image.value_or(scenario.image);
    report_.image_path = options.image_path.value_or("");
    report_.guard = scenario.guard;
    report_.devices = scenario.devices;
    report_.strict = options.strict;
    report_.planned_steps = scenario.steps.size();
  }
  RunReport Run();

 private:
  bool BuildPlatform();
  StepReport RunStep(const Step& step);
  // Records, LockBox entries and private data: what the step changed.
  void Compare(ObservedChange change, const PrivateDataBefore& before, StepReport& done);
  // Where the table stands after the step and whether the step created or moved it. A move is seen in the
  // boot-time instance, the only one whose table can grow; the SMM instance takes the same table over.
  // Only a request creates or grows the table: another step that changes TableBase (an operating system
  // write, the resume putting it back) moves nothing, and the private-data notes say what changed.
  void NoteTableFill(const PrivateDataBefore& before, StepReport& done);
  // The instance records go through now: the SMM one from SMM ready-to-lock on.
  std::optional<ScriptTablePrivateData> CurrentInstance(const PrivateDataBefore& before) const;
  void Play(const LoadStep& load, StepReport& done);
  // The observer still holds what stood before the step while the step plays.
  void Play(const PhaseStep& phase, StepReport& done);
  void WarnAboutRestore(StepReport& done);
  void WarnAboutUnsavedCopies(StepReport& done);
  void CheckSaveCommand(const SaveCommand& command, const SmiResult& result, StepReport& done,
                        const PrivateDataBefore& before);
  void Play(const SmiStep& smi, StepReport& done);
  void Play(const SmiBytesStep& raw, StepReport& done);
  // The records a request made are known only once the step is over: the checks wait for Compare.
  void FinishSmi(size_t handlers_before, const SmiResult& result, const SaveCommand& command, StepReport& done);
  void CheckRequest(const PendingRequest& request, StepReport& done, const PrivateDataBefore& before);
  void Play(const OsWriteStep& write, StepReport& done);
  void Play(const ExpectRestoredStep&, StepReport& done);
  void Play(const ExpectRecordedStep& expect, StepReport& done);
  void Play(const ExpectBackStep& expect, StepReport& done);
  void Play(const ExpectRegisterStep& expect, StepReport& done);
  void Play(const ExpectResumeStep& expect, StepReport& done);
  // The table as --table-out would write it now: what the last observation read.
  void Play(const ExpectRecordsStep& expect, StepReport& done);

  const Scenario& scenario_;
  RunListener* listener_;
  RunReport report_;
  std::unique_ptr<Platform> platform_;
  std::optional<StepObserver> observer_;  // from the platform's first look on
  StepScope scope_;                       // what the step being played may have touched
  size_t loads_ = 0;
  bool late_guard_installed_ = false;
  bool smm_ready_to_lock_seen_ = false;
  bool suspended_ = false;
  std::set<size_t> unsaved_copies_named_;  // copies whose unsaved table a lock step has named
  CycleState cycle_;
  // What the devices' "registers" set (and any other source of a device's configuration adds), compared
  // after every resume whether the model names those registers or not.
  PciSetRanges set_ranges_;
  std::optional<PendingRequest> pending_request_;
};

}  // namespace s3sim::tool

#endif  // SATA_S3_TOOLS_RUNNER_H_
