// SPDX-License-Identifier: BSD-2-Clause
// The readable trace of a run, printed step by step as the run goes, at one of three levels:
//   quiet    the steps that failed or could not run, and the result;
//   normal   each step with its status, what it recorded (registers per device), table growth, what the
//            resume brought back (per device, one line), warnings; then a summary and the result;
//   verbose  everything: every record at record and at replay, LockBox entries saved and changed, the
//            private data's fields, the per-SMI counters, the full restore report.
// Colour (status, back / NOT BACK, warnings, failures) is the caller's choice: on for a terminal only.
#ifndef SATA_S3_TOOLS_TRACE_WRITER_H_
#define SATA_S3_TOOLS_TRACE_WRITER_H_

#include <ostream>

#include "tools/run/ScenarioRunner.h"

namespace s3sim::tool {

enum class Verbosity { kQuiet, kNormal, kVerbose };

struct TraceOptions {
  Verbosity verbosity = Verbosity::kNormal;
  bool colour = false;  // ANSI colours
};

class TraceWriter : public RunListener {
 public:
  explicit TraceWriter(std::ostream& out, TraceOptions options = {}) : out_(out), options_(options) {}
  void OnStart(const RunReport& report) override;
  void OnStep(const RunReport& report, const StepReport& step) override;
  void OnEnd(const RunReport& report) override;

 private:
  std::string Paint(std::string_view text, const char* sgr) const;
  std::string StepLine(const StepReport& step) const;
  // One writer per block of a step, in the order the trace prints them.
  void Notes(const StepReport& step);
  void Move(const StepReport& step);
  void Records(const StepReport& step);
  void LockBoxChanges(const StepReport& step);
  void Resume(const ResumeReport& resume);
  void Restore(const StepReport& step);
  void Problems(const StepReport& step, bool warnings);
  void Summary(const RunReport& report);
  void Result(const RunReport& report);
  bool Verbose() const { return options_.verbosity == Verbosity::kVerbose; }
  // The notes of some kinds (a request's, an operating system write's) show at the normal level too.
  static bool NotesAlways(const StepReport& step) { return Describe(step.kind).notes_in_trace; }

  std::ostream& out_;
  TraceOptions options_;
};

// The per-SMI counters in the trace's one wording: bytes "stored" into a LockBox copy are every byte its
// updates wrote, bytes "changed" those that now differ: "9 window reads, 9 records; 18 LockBox updates
// stored 256 bytes into SMRAM, 58 of them changed".
std::string CountsText(const StepReport& step);

// The per-device block of a restore report, each line indented by `indent`; with `colour`, "back" and
// "NOT BACK" in colour.
std::string RestoreReportText(const RestoreReport& restore, const std::string& indent, bool colour = false);

}  // namespace s3sim::tool

#endif  // SATA_S3_TOOLS_TRACE_WRITER_H_
