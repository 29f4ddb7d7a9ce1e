// SPDX-License-Identifier: BSD-2-Clause
// The expectations about an S3 cycle: "restored", {"recorded": N}, {"back": L}, {"register": ...} and
// {"resume": ...}. Each judges what the runner kept of the last suspend and the last resume, and fails,
// naming why, when there is nothing to judge: a verdict a CI job reads must not pass vacuously. "restored"
// counts the records of every copy of the driver, the ones in a table the LockBox never held too. An
// expectation asked before the event it looks back at cannot run (std::runtime_error).
#ifndef SATA_S3_TOOLS_CYCLE_EXPECTATIONS_H_
#define SATA_S3_TOOLS_CYCLE_EXPECTATIONS_H_

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "sim/s3/BootScriptReader.h"
#include "sim/pci/PciConfigSpace.h"
#include "sim/s3/RestoreReport.h"
#include "tools/run/CopyTables.h"
#include "tools/run/RunReport.h"
#include "tools/scenario/Scenario.h"
#include "tools/run/TableImage.h"

namespace s3sim::tool {

struct SuspendState {
  size_t step = 0;                        // the s3-suspend step's index
  PciSnapshot snapshot;                   // every function just before the S3 entry
  std::vector<BootScriptRecord> records;  // the table as --table-out would have written it then
  TableSource table_source = TableSource::kNone;
  std::vector<size_t> table_writes;       // steps whose operating-system write landed in the table before it
  std::vector<CopyTable> unsaved_copies;  // the tables of copies of the driver that the LockBox did not hold
};

struct ResumeState {
  std::optional<std::string> error;  // what stopped the resume path
  size_t replayed = 0;
};

// Kept by the runner as the steps play.
struct CycleState {
  std::optional<SuspendState> suspend;  // the last s3-suspend
  std::optional<SuspendState> first_suspend;  // the first one, kept once a second has come
  std::optional<ResumeState> resume;    // the last s3-resume
  bool resumed_since_suspend = false;
  std::vector<size_t> table_writes;     // every step whose operating-system write landed in the table in memory
  std::vector<std::string> load_steps;  // where each copy of the driver was loaded, as CopyName names it
};

// The records a resume of the last suspend's table replays, with those of every copy whose table it never
// replays: what the restore report and "restored" count as recorded.
std::vector<BootScriptRecord> EveryCopysRecords(const SuspendState& suspend);

void ExpectRestored(const CycleState& cycle, const PciConfigSpace& pci, StepReport& done);
void ExpectRecorded(const ExpectRecordedStep& expect, const CycleState& cycle, StepReport& done);
void ExpectBack(const ExpectBackStep& expect, const CycleState& cycle, const PciConfigSpace& pci, StepReport& done);
void ExpectRegister(const ExpectRegisterStep& expect, const PciConfigSpace& pci, StepReport& done);
void ExpectResume(const ExpectResumeStep& expect, const CycleState& cycle, StepReport& done);

}  // namespace s3sim::tool

#endif  // SATA_S3_TOOLS_CYCLE_EXPECTATIONS_H_
