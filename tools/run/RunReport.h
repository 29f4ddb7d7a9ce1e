// SPDX-License-Identifier: BSD-2-Clause
// What a run of a scenario found, step by step: the facts the trace prints and `--report` writes as JSON.
// The runner (ScenarioRunner.h) fills it; the writers (TraceWriter.h, RunReportJson.h) only read it.
#ifndef SATA_S3_TOOLS_RUN_REPORT_H_
#define SATA_S3_TOOLS_RUN_REPORT_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/s3/BootScriptReader.h"
#include "sim/s3/RestoreReport.h"
#include "sim/s3/S3ResumePath.h"
#include "sim/probe/SmiCounters.h"
#include "tools/scenario/Scenario.h"
#include "tools/run/TableImage.h"

namespace s3sim::tool {

// A LockBox entry that a step created or changed.
struct LockBoxChange {
  enum class Kind { kSaved, kChanged };
  Kind kind = Kind::kSaved;
  LockBoxRecordView lockbox;
  std::optional<uint64_t> old_attributes;  // set when the attribute word changed
  // Byte ranges [first, last] of the SMRAM copy that changed, in order (at most kMaxListedRanges listed;
  // changed_bytes counts them all).
  std::vector<std::pair<uint64_t, uint64_t>> changed_ranges;
  uint64_t changed_bytes = 0;
};
inline constexpr size_t kMaxListedRanges = 8;

// The build keeps this many pages of every table allocation for records made after the lock (the kit's
// runtime-table reserve): records made at boot time use the pages above them.
inline constexpr uint32_t kTableReservePages = 12;

// The boot-script table after a step, by the instance that records go through.
struct TableFill {
  uint64_t base = 0;
  uint32_t used = 0;   // TableLength of the private data: header and records, the terminate record not counted
  uint32_t pages = 0;  // TableMemoryPageNumber: the allocation
};

// A step that created the table (from == 0) or moved it to a larger allocation (boot-time growth).
struct TableMove {
  uint64_t from = 0;
  uint64_t to = 0;
  uint32_t pages_before = 0;
  uint32_t pages_after = 0;
};

// Which suspend a restore report compares with: the one suspend of a run with one S3 cycle, or, with
// several, the last suspend or the first.
enum class Baseline { kOnly, kLast, kFirst };
// "against the suspend at [7]", "against the last suspend, at [13]", "against the first suspend, at [7]"
std::string BaselineText(size_t suspend_step, Baseline baseline);
// What a device lost against the first suspend that the comparison with the last does not already name
// with the same values (`first` is null for a function absent at the first suspend).
std::vector<RegisterVerdict> LostSinceFirst(const std::vector<RegisterVerdict>& lost_since_last,
                                            const DeviceRestoreReport* first);

struct StepReport {
  size_t index = 0;
  bool implicit = false;
  StepKind kind = StepKind::kLoad;  // of `action`
  std::string title;  // "smi AHCI bridge 00:1c.0 controller 01:00.0 save-type 1"
  StepAction action;  // the step as the scenario gives it, for the report's structured fields

  std::optional<uint64_t> status;           // what the step returned: entry status, handler status
  std::optional<uint64_t> expected_status;  // from the scenario
  size_t handlers_called = 0;               // SMI steps
  std::vector<GuardCall> guard_calls;       // every question the driver put to the buffer guard in this step
  std::optional<SmiCounts> smi_counts;      // SMI steps: what the platform counted (sim/probe/SmiCounters.h)

  std::vector<BootScriptRecord> records_added;  // records the table holds now that it did not before
  size_t records_dropped = 0;                   // records it held before that are gone
  std::vector<LockBoxChange> lockbox_changes;
  std::optional<TableFill> fill;  // the table after the step, once one exists
  std::optional<TableMove> move;  // the step created the table or moved it

  std::optional<ResumeReport> resume;    // s3-resume
  std::optional<RestoreReport> restore;  // s3-resume (against the last suspend) and expect "restored"
  std::optional<size_t> restore_suspend_step;  // the s3-suspend whose state `restore` compares with
  // From the second S3 cycle on, an s3-resume is also compared with the state before the first suspend, so
  // that what one cycle lost does not pass as "back" at the next.
  std::optional<RestoreReport> restore_first;
  std::optional<size_t> first_suspend_step;  // set from the second cycle on, with or without restore_first

  std::vector<std::string> notes;     // facts worth a line
  std::vector<std::string> warnings;  // a state a firmware engineer would not expect
  std::optional<std::string> failure;  // an expectation that did not hold
  std::optional<std::string> error;    // the step could not run; the run stops here
};

struct RunReport {
  std::string file;
  std::string description;
  ImageKind image = ImageKind::kEfi;
  std::string image_path;  // a PE32+ file given in place of the build's image; empty for the build's
  GuardConfig guard;
  std::vector<DeviceSpec> devices;
  std::vector<std::string> setup_notes;  // e.g. a register that did not take the value written
  std::vector<StepReport> steps;

  // At the end of the run (or where it stopped).
  TableImage table;
  BootScriptDecodeResult decoded_table;
  std::vector<LockBoxRecordView> lockboxes;
  std::optional<RestoreReport> last_restore;        // the last resume, against the last suspend
  std::optional<size_t> last_restore_suspend_step;
  std::optional<RestoreReport> last_restore_first;  // the last resume, against the first suspend
  std::optional<size_t> first_suspend_step;

  size_t planned_steps = 0;  // in the scenario, the implicit first load included
  size_t failed_expectations = 0;
  size_t held_expectations = 0;  // "expect" steps and "expect-status" that held
  bool strict = false;           // every warning fails the run
  std::optional<std::string> error;  // the step that could not run, or a platform that could not be built
  std::vector<std::string> output_errors;  // --table-out or --report that could not be written

  size_t WarningCount() const {
    size_t count = 0;
    for (const StepReport& step : steps) count += step.warnings.size();
    return count;
  }

  // 0: every step ran and every expectation held; 1: an expectation failed, or a warning with strict;
  // 2: a step could not run, or an output could not be written.
  int ExitStatus() const {
    if (error || !output_errors.empty()) return 2;
    return failed_expectations != 0 || (strict && WarningCount() != 0) ? 1 : 0;
  }
};

}  // namespace s3sim::tool

#endif  // SATA_S3_TOOLS_RUN_REPORT_H_
