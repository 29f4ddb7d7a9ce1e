/*
 * Turns the reports of a run into readable text on one output stream: a header before the steps, a
 * block for each step, then the closing table line, warnings, counts and result. The stream is the
 * only state the three listener calls share, so each block is built from its arguments alone. Each
 * call ends with a flush, which lets a reader follow the run as it goes. The helpers in the
 * unnamed namespace and RestoreReportText return strings and write nothing themselves, so the
 * order of the output is decided in the listener methods.
 */
#include "tools/TraceWriter.h"

#include <fmt/format.h>

#include "tools/RecordText.h"
#include "tools/RunSummary.h"
#include "tools/StatusText.h"
#include "tools/TextEscape.h"

namespace s3sim::tool {
namespace {

// Six columns, the width of a step's number field (padded to five) plus one space, so details line
// up under the step's title. kDeep sets the items of a list four columns further in.
constexpr const char* kBody = "      ";
constexpr const char* kDeep = "          ";

std::string GuardText(const GuardConfig& guard) {
  std::string text;
  switch (guard.policy) {
    case GuardPolicy::kStrict:
      text = "strict (a buffer or range must lie wholly outside SMRAM)";
      break;
    case GuardPolicy::kAcceptAll:
      text = "accept-all";
      break;
    case GuardPolicy::kAbsent:
      text = "absent (never installed)";
      break;
    case GuardPolicy::kLate:
      text = "late (installed after the driver loaded)";
      break;
  }
  // The refused ranges are appended under whatever policy was named above.
  for (const AddressRange& range : guard.refuse) {
    // The end is printed inclusive: address 0x1000 with length 0x100 gives 0x1000..0x10FF. Taking
    // 1 from the length first keeps the sum from passing the top of the address space for a range
    // that ends there.
    text += fmt::format(", refuses 0x{:X}..0x{:X}", range.address, range.address + (range.length - 1));
  }
  return text;
}

// Falls back to the GUID alone when LockBoxName knows no name for it, so a title is never blank.
std::string LockBoxTitle(const LockBoxRecordView& box) {
  std::string name = LockBoxName(box.guid);
  return name.empty() ? GuidText(box.guid) : fmt::format("{} ({})", name, GuidText(box.guid));
}

std::string RangesText(const LockBoxChange& change) {
  std::string text;
  // Both ends of a pair belong to the range: {0x10, 0x10} and {0x20, 0x27} print as "0x10,
  // 0x20-0x27".
  for (const auto& [first, last] : change.changed_ranges) {
    if (!text.empty()) text += ", ";
    text += first == last ? fmt::format("0x{:X}", first) : fmt::format("0x{:X}-0x{:X}", first, last);
  }
  // The list may cover fewer bytes than changed. The two ranges above hold 1 + 8 = 9 bytes; with
  // changed_bytes at 12 the text ends in ", ..." to show that some are left out.
  size_t listed = 0;
  for (const auto& [first, last] : change.changed_ranges) listed += last - first + 1;
  if (listed < change.changed_bytes) text += ", ...";
  return text;
}

// Whether a recorded register holds all of a named one (a record of the command byte leaves the upper byte
// of the 16-bit Command unrecorded).
bool Contains(const RegisterComparison& recorded, const RegisterComparison& named) {
  // Ends are compared as one past the last byte. A 4-byte record at 0x04 holds a 2-byte register
  // at 0x06, as 6 + 2 <= 4 + 4; a 1-byte record at 0x04 does not hold a 2-byte one there, as 4 + 2
  // > 4 + 1.
  return recorded.offset <= named.offset && named.offset + named.width <= recorded.offset + recorded.width;
}

std::string ComparisonText(const RegisterComparison& reg) {
  // Registers a model names by offset alone carry it in the name already.
  std::string place = reg.name.find("0x") != std::string::npos
                          ? fmt::format("{} ({}-bit)", reg.name, reg.width * 8)
                          : fmt::format("{} (0x{:02X}, {}-bit)", reg.name, reg.offset, reg.width * 8);
  // The inner braces take the digit count from the argument after the value, so value and width
  // must stay in that order. Two digits per byte: a 2-byte 0x107 prints as 0x0107.
  if (reg.restored()) return fmt::format("{} 0x{:0{}X}", place, reg.after, reg.width * 2);
  return fmt::format("{} 0x{:0{}X} before suspend, 0x{:0{}X} now", place, reg.before, reg.width * 2, reg.after,
                     reg.width * 2);
}

}  // namespace

std::string RestoreReportText(const RestoreReport& restore, const std::string& indent) {
  std::string out;
  for (const DeviceRestoreReport& device : restore.devices) {
    out += fmt::format("{}{} {}: {} of {} recorded registers came back; {} of {} named registers as before suspend\n",
                       indent, device.location.ToString(), PciDeviceKindName(device.kind), device.RecordedRestored(),
                       device.recorded.size(), device.NamedRestored(), device.named.size());
    // Every recorded register gets a line, back or not; the named ones below are listed only when
    // they differ and no recorded line already covers them.
    for (const RegisterComparison& reg : device.recorded) {
      out += fmt::format("{}    {} {}\n", indent, reg.restored() ? "back    " : "NOT BACK", ComparisonText(reg));
    }
    for (const RegisterComparison& reg : device.named) {
      if (reg.restored()) continue;
      bool whole = false;
      bool part = false;
      // One record must hold the named register whole for it to be left out; its own line above
      // then already tells the outcome. Otherwise any overlap decides between the two
      // explanations.
      for (const RegisterComparison& other : device.recorded) {
        whole = whole || Contains(other, reg);
        // Two ranges overlap when each starts before the other ends. A byte recorded at 0x04
        // overlaps a 2-byte register there (4 < 6 and 4 < 5); a record starting at 0x06 only
        // touches it and does not count.
        part = part || (other.offset < reg.offset + reg.width && reg.offset < other.offset + other.width);
      }
      if (!whole) {
        out += fmt::format("{}    NOT BACK {}, {}\n", indent, ComparisonText(reg),
                           part ? "only part of it recorded" : "not recorded");
      }
    }
  }
  for (const PciLocation& at : restore.unknown_targets) {
    out += fmt::format("{}{}: written by the replay, no function there before suspend\n", indent, at.ToString());
  }
  return out;
}

void TraceWriter::OnStart(const RunReport& report) {
  // The description comes from the file: a line break in it must not start a line of the trace.
  out_ << "s3sim run " << EscapeControls(report.file) << "\n";
  if (!report.description.empty()) out_ << "  " << EscapeControls(report.description) << "\n";
  // A path, when given, is shown in place of the image kind, escaped like the other text that
  // comes from outside.
  out_ << fmt::format("  image {}, buffer guard {}\n",
                      report.image_path.empty() ? ImageKindName(report.image) : EscapeControls(report.image_path),
                      GuardText(report.guard));
  if (report.devices.empty()) {
    out_ << "  no PCI devices\n";
  } else {
    std::string devices;
    for (const DeviceSpec& device : report.devices) {
      if (!devices.empty()) devices += ", ";
      devices += fmt::format("{} {}", device.at.ToString(), PciDeviceKindName(device.kind));
      if (!device.registers.empty()) {
        devices += fmt::format(" ({} register{} set)", device.registers.size(), device.registers.size() == 1 ? "" : "s");
      }
    }
    out_ << "  devices: " << devices << "\n";
  }
  for (const std::string& note : report.setup_notes) out_ << "  note: " << note << "\n";
  out_ << "\n";
  out_.flush();
}

void TraceWriter::OnStep(const RunReport& /*report*/, const StepReport& step) {
  // An implicit step has no number to show and gets "[-]" instead.
  std::string number = step.implicit ? "[-]" : fmt::format("[{}]", step.index);
  std::string line = fmt::format("{:<5} {}", number, step.title);
  if (step.status) {
    line += "  -> " + FormatStatus(*step.status);
    // Only a match is marked here; a status that differs from the expected one adds nothing to
    // this line.
    if (step.expected_status && *step.expected_status == *step.status) line += " (as expected)";
  }
  out_ << line << "\n";

  for (const std::string& note : step.notes) out_ << kBody << "note: " << note << "\n";
  if (step.smi_counts) out_ << kBody << "counted: " << FormatSmiCounts(*step.smi_counts) << "\n";
  for (const BootScriptRecord& record : step.records_added) out_ << kBody << "record " << RecordLine(record) << "\n";
  for (const LockBoxChange& change : step.lockbox_changes) {
    const LockBoxRecordView& box = change.lockbox;
    // A newly saved LockBox is described in full and is done; the text after the continue is about
    // differences from an earlier state.
    if (change.kind == LockBoxChange::Kind::kSaved) {
      out_ << fmt::format("{}lockbox saved {}: buffer 0x{:X}, 0x{:X} bytes, attributes {}, SMRAM copy at 0x{:X}\n", kBody,
                          LockBoxTitle(box), box.buffer, box.length, AttributesText(box.attributes), box.smram_copy);
      continue;
    }
    // Attributes and contents can change in the same step, and then both parts go on one line,
    // joined by "; ". An attribute change alone has changed_bytes at 0 and no range list.
    std::string what;
    if (change.old_attributes) {
      what = fmt::format("attributes {} -> {}", AttributesText(*change.old_attributes), AttributesText(box.attributes));
    }
    if (change.changed_bytes != 0) {
      if (!what.empty()) what += "; ";
      what += fmt::format("{} byte{} of the copy updated at {}", change.changed_bytes,
                          change.changed_bytes == 1 ? "" : "s", RangesText(change));
    }
    out_ << fmt::format("{}lockbox changed {}: {}\n", kBody, LockBoxName(box.guid).empty() ? GuidText(box.guid)
                                                                                           : LockBoxName(box.guid),
                        what);
  }

  if (step.resume) {
    const ResumeReport& resume = *step.resume;
    out_ << fmt::format("{}resume: {} LockBox record{} in the queue, {} restored in place\n", kBody,
                        resume.lockboxes.size(), resume.lockboxes.size() == 1 ? "" : "s", resume.restored.size());
    for (const LockBoxRecordView& box : resume.restored) {
      out_ << fmt::format("{}restored {} -> 0x{:X} (0x{:X} bytes)\n", kDeep, LockBoxTitle(box), box.buffer, box.length);
    }
    // A resume that failed partway still shows the records it replayed before that. One that
    // failed with nothing replayed gets no table line.
    if (resume.ok() || !resume.replayed.empty()) {
      out_ << fmt::format("{}resume: ran the table at 0x{:X} (TableLength 0x{:X}): {} record{} replayed\n", kBody,
                          resume.table_base, resume.table_length, resume.replayed.size(),
                          resume.replayed.size() == 1 ? "" : "s");
      for (const BootScriptRecordView& record : resume.replayed) out_ << kDeep << RecordLine(record) << "\n";
      // Skipped records follow the whole replayed list rather than standing in table order; the
      // offset tells where each belongs.
      for (const BootScriptError& skipped : resume.skipped) {
        out_ << fmt::format("{}skipped +0x{:04X}: {}: no bus has that function\n", kDeep, skipped.offset, skipped.message);
      }
    }
  }
  // The comparison needs a resume in this same step, so a restore report without one is not
  // printed.
  if (step.restore && step.resume) {
    out_ << kBody << "restore report (each register before suspend against after the resume):\n";
    out_ << RestoreReportText(*step.restore, kDeep);
  }

  // Warnings, failure and error close the block, after the details that led to them.
  for (const std::string& warning : step.warnings) out_ << kBody << "warning: " << warning << "\n";
  if (step.failure) out_ << kBody << "FAILED: " << *step.failure << "\n";
  if (step.error) out_ << kBody << "ERROR: " << *step.error << "\n";
  out_.flush();
}

void TraceWriter::OnEnd(const RunReport& report) {
  out_ << "\n";
  // A run that reported no steps has no table line at all, which differs from "none" for a run
  // whose steps left no table.
  if (!report.steps.empty()) {
    const TableImage& table = report.table;
    if (table.source == TableSource::kNone) {
      out_ << "table at the end: none";
      if (!table.note.empty()) out_ << ": " << table.note;
      out_ << "\n";
    } else {
      const BootScriptDecodeResult& decoded = report.decoded_table;
      // The byte count is the size of the image that was read, while TableLength comes from the
      // decoded table, so the two can differ. A TableLength of 0 is marked as never closed.
      out_ << fmt::format("table at the end: {} record{}, {} bytes at 0x{:X}, TableLength 0x{:X}{}, read from {}\n",
                          decoded.table.records.size(), decoded.table.records.size() == 1 ? "" : "s",
                          table.bytes.size(), table.base, decoded.table.table_length,
                          decoded.table.table_length == 0 ? " (never closed)" : "",
                          table.source == TableSource::kLockBox ? "its LockBox copy" : "reserved memory");
      // Decoding errors do not replace the line above: the count there is of the records the
      // decoder returned along with the error.
      if (decoded.error) out_ << "  malformed: " << FormatBootScriptError(*decoded.error) << "\n";
    }
  }
  const RunSummary summary = Summarize(report);
  if (!summary.warnings.empty()) {
    out_ << fmt::format("{} warning{}{}:\n", summary.warnings.size(), summary.warnings.size() == 1 ? "" : "s",
                        report.strict ? " (--strict: each fails the run)" : "");
    for (const WarningRef& warning : summary.warnings) out_ << "  " << StepTag(warning.step) << " " << warning.text << "\n";
  }
  out_ << fmt::format("counts: {} of {} steps ran; {} expectation{} held, {} failed; {} warning{}; {} device{} back, "
                      "{} not back after the last resume\n",
                      summary.steps_run, summary.steps_total, summary.expectations_held,
                      summary.expectations_held == 1 ? "" : "s", summary.expectations_failed, summary.warnings.size(),
                      summary.warnings.size() == 1 ? "" : "s", summary.devices_back,
                      summary.devices_back == 1 ? "" : "s", summary.devices_not_back);
  // The wording follows ExitStatus, so the printed number and the report's own verdict agree.
  switch (report.ExitStatus()) {
    case 0:
      out_ << "result: every step ran and every expectation held (exit 0)\n";
      break;
    case 1:
      // Failed expectations take precedence: with both failures and strict warnings, the result
      // names the failures. Status 1 without a failed expectation is put down to the warnings.
      if (report.failed_expectations != 0) {
        out_ << fmt::format("result: {} expectation{} failed (exit 1)\n", report.failed_expectations,
                            report.failed_expectations == 1 ? "" : "s");
      } else {
        out_ << fmt::format("result: {} warning{} with --strict (exit 1)\n", summary.warnings.size(),
                            summary.warnings.size() == 1 ? "" : "s");
      }
      break;
    default:
      if (report.error) {
        out_ << "result: stopped: " << *report.error << " (exit 2)\n";
      } else {
        // Relies on ExitStatus giving such a status without an error only when output_errors has
        // an entry, since front() on an empty container is undefined.
        out_ << "result: an output could not be written: " << report.output_errors.front() << " (exit 2)\n";
      }
      break;
  }
  out_.flush();
}

}  // namespace s3sim::tool
