// The readable trace of a run, printed step by step as the run goes: each step with its status by name
// and value, the records it made, the LockBox entries it saved or changed, the resume's restores and
// replay, and device by device which registers came back as they were before suspend and which did not.
#ifndef SATA_S3_TOOLS_TRACE_WRITER_H_
#define SATA_S3_TOOLS_TRACE_WRITER_H_

#include <ostream>

#include "tools/ScenarioRunner.h"

namespace s3sim::tool {

class TraceWriter : public RunListener {
 public:
  explicit TraceWriter(std::ostream& out) : out_(out) {}
  void OnStart(const RunReport& report) override;
  void OnStep(const RunReport& report, const StepReport& step) override;
  void OnEnd(const RunReport& report) override;

 private:
  std::ostream& out_;
};

// The per-device block of a restore report, each line indented by `indent`.
std::string RestoreReportText(const RestoreReport& restore, const std::string& indent);

}  // namespace s3sim::tool

#endif  // SATA_S3_TOOLS_TRACE_WRITER_H_
