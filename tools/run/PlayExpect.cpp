// SPDX-License-Identifier: BSD-2-Clause
// Playing the expectations.
#include "tools/run/Runner.h"

namespace s3sim::tool {

void Runner::Play(const ExpectRestoredStep&, StepReport& done) {
  // Set before the call, so it stands even when ExpectRestored throws for want of a suspend.
  scope_.reach = StepScope::Reach::kNothing;
  ExpectRestored(cycle_, platform_->Pci(), done);
}

void Runner::Play(const ExpectRecordedStep& expect, StepReport& done) {
  scope_.reach = StepScope::Reach::kNothing;
  // Needs no platform: the count was kept at the suspend, and later changes to the table do not
  // alter it.
  ExpectRecorded(expect, cycle_, done);
}

void Runner::Play(const ExpectBackStep& expect, StepReport& done) {
  scope_.reach = StepScope::Reach::kNothing;
  ExpectBack(expect, cycle_, platform_->Pci(), done);
}

void Runner::Play(const ExpectRegisterStep& expect, StepReport& done) {
  // No cycle state is passed on, as this check looks only at the live configuration space.
  scope_.reach = StepScope::Reach::kNothing;
  ExpectRegister(expect, platform_->Pci(), done);
}

void Runner::Play(const ExpectResumeStep& expect, StepReport& done) {
  scope_.reach = StepScope::Reach::kNothing;
  ExpectResume(expect, cycle_, done);
}

// The table as --table-out would write it now: what the last observation read.
void Runner::Play(const ExpectRecordsStep& expect, StepReport& done) {
  scope_.reach = StepScope::Reach::kNothing;
  done.title = fmt::format("expect {} record{}", expect.records, expect.records == 1 ? "" : "s");
  const TableImage& image = observer_->Table();
  // Stays 0 when the image has no bytes, so expecting 0 records passes where there is no table.
  size_t count = 0;
  std::string where = fmt::format("the table ({})", TableSourceName(image.source));
  if (!image.bytes.empty()) {
    const BootScriptDecodeResult& decoded = observer_->Decoded();
    count = decoded.table.records.size();
    // A malformed table is not a failure by itself: the records the decoder returned are counted,
    // and the error only joins the text used in both outcomes.
    if (decoded.error) where += ", malformed at " + FormatBootScriptError(*decoded.error);
  } else if (!image.note.empty()) {
    where += ": " + image.note;
  }
  if (count != expect.records) {
    done.failure = fmt::format("expected {} records, {} holds {}", expect.records, where, count);
  } else {
    done.notes.push_back(fmt::format("{} holds {} records", where, count));
  }
}

}  // namespace s3sim::tool
