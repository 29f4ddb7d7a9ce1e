// SPDX-License-Identifier: BSD-2-Clause
#include "tools/report/TraceWriter.h"

#include <algorithm>

#include <fmt/format.h>

#include "tools/run/RecordText.h"
#include "tools/report/RunSummary.h"
#include "tools/scenario/StatusText.h"
#include "tools/scenario/TextEscape.h"

namespace s3sim::tool {
namespace {

// Prints a run as readable text while it goes: a heading at the start, a block per step, then a
// summary and the result line. A step's block has a fixed order, from its status line through
// notes, table growth, records, LockBox changes and resume to the problems, and later parts rely
// on earlier ones having been printed. The writers share only the output stream and the options;
// nothing is carried from one step to the next, so the closing counts are computed afresh from the
// report. Quiet runs leave the callbacks early or skip the summary, and each callback that prints
// flushes the stream.
constexpr const char* kBody = "      ";
// Indent for detail lines that belong under a line printed at kBody.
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
  for (const AddressRange& range : guard.refuse) {
    // The end shown is the last address inside the range: 0x1000 with length 0x100 prints
    // 0x1000..0x10FF. Subtracting 1 first keeps a range that ends at the very top of the address
    // space from wrapping to 0.
    text += fmt::format(", refuses 0x{:X}..0x{:X}", range.address, range.address + (range.length - 1));
  }
  return text;
}

std::string LockBoxTitle(const LockBoxRecordView& box) {
  std::string name = LockBoxName(box.guid);
  // An entry whose GUID has no known name is shown by the GUID alone; otherwise both appear, so
  // the name can be matched to the raw value.
  return name.empty() ? GuidText(box.guid) : fmt::format("{} ({})", name, GuidText(box.guid));
}

std::string RangesText(const LockBoxChange& change) {
  std::string text;
  for (const auto& [first, last] : change.changed_ranges) {
    if (!text.empty()) text += ", ";
    // Both ends are inclusive, and a range of a single byte prints as one offset.
    text += first == last ? fmt::format("0x{:X}", first) : fmt::format("0x{:X}-0x{:X}", first, last);
  }
  // The list of ranges may cover fewer bytes than really changed. Ranges 0x10-0x13 and 0x20-0x20
  // list 4 + 1 = 5 bytes; with changed_bytes at 9 the text ends in ", ..." to show that it is
  // incomplete.
  size_t listed = 0;
  for (const auto& [first, last] : change.changed_ranges) listed += last - first + 1;
  if (listed < change.changed_bytes) text += ", ...";
  return text;
}

// ANSI select-graphic-rendition codes.
constexpr const char* kGreen = "32";
// The leading 1 adds bold to the red.
constexpr const char* kRed = "1;31";
constexpr const char* kYellow = "33";

// `text` in the colour `sgr` when `colour`, else as it is.
std::string Painted(std::string_view text, const char* sgr, bool colour) {
  // Uncoloured output must hold no escape bytes at all, so not even a reset is written.
  if (!colour) return std::string(text);
  return fmt::format("\x1b[{}m{}\x1b[0m", sgr, text);
}

std::string Plural(size_t n, std::string_view one, std::string_view many) {
  return fmt::format("{} {}", n, n == 1 ? one : many);
}

// "00:1c.0 6, 01:00.0 3": the registers a list of records writes, by the function each names.
std::string RecordsByDevice(const std::vector<BootScriptRecord>& records) {
  // A vector searched linearly, not a map, so that the functions are listed in the order the
  // records first name them.
  std::vector<std::pair<std::string, size_t>> devices;
  size_t other = 0;
  for (const BootScriptRecord& record : records) {
    std::string meaning = AddressMeaning(record);
    if (meaning.empty()) {
      ++other;
      continue;
    }
    // A meaning that starts with "window " has its location as the second word. Without the prefix
    // removed, the cut at the first space below would group all such records under "window"
    // instead of under their function.
    if (meaning.rfind("window ", 0) == 0) meaning.erase(0, 7);
    // The location ends at the first space; if there is none, find gives npos and the whole text
    // is taken.
    std::string at = meaning.substr(0, meaning.find(' '));
    auto found = std::find_if(devices.begin(), devices.end(), [&](const auto& d) { return d.first == at; });
    if (found == devices.end()) {
      devices.push_back({at, 1});
    } else {
      ++found->second;
    }
  }
  std::string text;
  for (const auto& [at, n] : devices) text += fmt::format("{}{} {}", text.empty() ? "" : ", ", at, n);
  if (other != 0) text += fmt::format("{}{} elsewhere in memory", text.empty() ? "" : ", ", other);
  return text;
}

// "Command, Bridge Control": every name, none left out.
std::string NameList(const std::vector<RegisterVerdict>& verdicts) {
  std::string text;
  for (const RegisterVerdict& verdict : verdicts) text += (text.empty() ? "" : ", ") + verdict.reg.name;
  return text;
}

}  // namespace

std::string CountsText(const StepReport& step) {
  // The step must have smi_counts set; Records checks that before calling.
  const SmiCounts& counts = *step.smi_counts;
  // After a counting error the numbers mean nothing, so the reason replaces them entirely.
  if (counts.error) return "not counted: " + *counts.error;
  std::string text = fmt::format("{}, {}; {} stored {} into SMRAM", Plural(counts.window_reads, "window read", "window reads"),
                                 Plural(counts.records, "record", "records"),
                                 Plural(counts.lockbox_updates, "LockBox update", "LockBox updates"),
                                 Plural(counts.smram_bytes, "byte", "bytes"));
  // The stored bytes come from the counter, but the changed bytes are summed from the step's
  // LockBox changes. An update that writes the same values again raises the first figure and not
  // the second.
  uint64_t changed = 0;
  for (const LockBoxChange& change : step.lockbox_changes) changed += change.changed_bytes;
  if (counts.smram_bytes != 0) text += fmt::format(", {} of them changed", changed);
  // Stores of unknown width cannot be added to the byte total, which is then only a lower bound.
  if (counts.unknown_stores != 0) {
    text += fmt::format(" (at least: {} stores of unknown width)", counts.unknown_stores);
  }
  if (counts.truncated) text += " (at least: more stores than the counter keeps)";
  if (counts.unread) text += "; records not counted: " + *counts.unread;
  return text;
}

std::string RestoreReportText(const RestoreReport& restore, const std::string& indent, bool colour) {
  // Only the tool's own words are painted: the register names come from the model tables.
  auto verdict = [colour](bool back) {
    // "back" is padded to the eight characters of "NOT BACK" so that the register names line up.
    // The padding sits inside the painted text because a width in the format string would count
    // the escape codes as well.
    return Painted(back ? "back    " : "NOT BACK", back ? kGreen : kRed, colour);
  };
  std::string out;
  for (const DeviceRestoreReport& device : restore.devices) {
    const std::vector<RegisterVerdict> registers = device.Registers();
    // Counts over every compared register, recorded or not; RecordedRestored below covers the
    // recorded ones alone, so the two fractions on the heading line can differ.
    const size_t back = static_cast<size_t>(
        std::count_if(registers.begin(), registers.end(), [](const RegisterVerdict& v) { return v.reg.restored(); }));
    out += fmt::format("{}{} {}: {}: {} of {} compared registers as before suspend; {} of {} recorded registers "
                       "came back\n",
                       indent, device.location.ToString(), PciDeviceKindName(device.kind),
                       Painted(device.Back() ? "back" : "NOT BACK", device.Back() ? kGreen : kRed, colour), back,
                       registers.size(), device.RecordedRestored(), device.recorded.size());
    for (const RegisterVerdict& reg : registers) {
      // Two hex digits per byte of width: a 2-byte register holding 0x107 prints as 0x0107. A
      // restored register needs only its present value, while a lost one gets the fuller verdict
      // text.
      const std::string text = reg.reg.restored() ? fmt::format("{} 0x{:0{}X} ({})", RegisterPlaceText(reg.reg), reg.reg.after,
                                                                reg.reg.width * 2, RecordingText(reg.recorded))
                                                  : RegisterVerdictText(reg);
      out += fmt::format("{}    {} {}\n", indent, verdict(reg.reg.restored()), text);
    }
    // These pieces have no line of their own, so only their number is given.
    if (device.rest_back != 0) {
      out += fmt::format("{}    {} {} more of its configuration space, compared by dword\n", indent, verdict(true),
                         Plural(device.rest_back, "piece", "pieces"));
    }
  }
  for (const PciLocation& at : restore.unknown_targets) {
    out += fmt::format("{}{}: written by the replay, no function there before suspend\n", indent, at.ToString());
  }
  return out;
}

std::string TraceWriter::Paint(std::string_view text, const char* sgr) const {
  return Painted(text, sgr, options_.colour);
}

void TraceWriter::OnStart(const RunReport& report) {
  if (options_.verbosity == Verbosity::kQuiet) return;
  // The description comes from the file: a line break in it must not start a line of the trace.
  out_ << "s3sim run " << EscapeControls(report.file) << "\n";
  if (!report.description.empty()) out_ << "  " << EscapeControls(report.description) << "\n";
  // A path given by the user is escaped like the other text from outside; without one, the kind of
  // image is named instead.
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
      // Shows how many registers the scenario sets for this device; a device with none gets no
      // remark.
      if (!device.registers.empty()) {
        devices += fmt::format(" ({} set)", Plural(device.registers.size(), "register", "registers"));
      }
    }
    out_ << "  devices: " << devices << "\n";
  }
  for (const std::string& note : report.setup_notes) out_ << "  note: " << note << "\n";
  out_ << "\n";
  // Flushed so that the heading can be seen before the first step finishes.
  out_.flush();
}

std::string TraceWriter::StepLine(const StepReport& step) const {
  // Padded to five characters plus a space, the number takes six columns, the same as kBody, so
  // titles and body lines align. "[7]" and "[999]" both fit; a longer number pushes its title to
  // the right.
  std::string number = step.implicit ? "[-]" : fmt::format("[{}]", step.index);
  std::string line = fmt::format("{:<5} {}", number, step.title);
  if (step.status) {
    const std::string status = FormatStatus(*step.status);
    // Unexpected only when the step named a status and got another; a step that names none is
    // coloured by the error bit alone.
    const bool unexpected = step.expected_status && *step.expected_status != *step.status;
    // An error status stays red even when the scenario asked for it; the "(as expected)" added
    // below is what tells it from a failure.
    line += "  -> " + Paint(status, (*step.status >> 63) != 0 || unexpected ? kRed : kGreen);
    if (step.expected_status && !unexpected) line += " (as expected)";
  } else if (IsExpectation(step.kind) && !step.failure && !step.error) {
    line += "  -> " + Paint("held", kGreen);
  }
  return line;
}

// Failures and errors, and the warnings with `warnings`: at every level but quiet, where warnings show only
// when --strict makes them failures.
void TraceWriter::Problems(const StepReport& step, bool warnings) {
  if (warnings) {
    for (const std::string& warning : step.warnings) out_ << kBody << Paint("warning:", kYellow) << " " << warning << "\n";
  }
  if (step.failure) out_ << kBody << Paint("FAILED:", kRed) << " " << *step.failure << "\n";
  if (step.error) out_ << kBody << Paint("ERROR:", kRed) << " " << *step.error << "\n";
}

void TraceWriter::OnStep(const RunReport& report, const StepReport& step) {
  if (options_.verbosity == Verbosity::kQuiet) {
    // Warnings make a step worth printing in a quiet run only under --strict, where they count as
    // failures.
    const bool fails = step.failure || step.error || (report.strict && !step.warnings.empty());
    if (!fails) return;
    out_ << StepLine(step) << "\n";
    // Passing strict here keeps the warnings out when the step is printed for a failure or error
    // of its own.
    Problems(step, report.strict);
    out_.flush();
    return;
  }
  out_ << StepLine(step) << "\n";
  Notes(step);
  Move(step);
  Records(step);
  LockBoxChanges(step);
  if (step.resume) Resume(*step.resume);
  // A comparison is printed only under the resume that produced it, so both must be present.
  if (step.restore && step.resume) Restore(step);
  // Comes last so that warnings and failures stand beneath the details they refer to.
  Problems(step, true);
  out_.flush();
}

// Notes: of a request or an operating system write (a guard's refusal, where IDE0 records) always; of
// loads, phases and expectations (addresses, private-data fields, what an expectation saw) in the verbose
// trace.
void TraceWriter::Notes(const StepReport& step) {
  if (!Verbose() && !NotesAlways(step)) return;
  for (const std::string& note : step.notes) out_ << kBody << "note: " << note << "\n";
}

void TraceWriter::Move(const StepReport& step) {
  if (!step.move) return;
  const TableMove& move = *step.move;
  // A table that moved from address 0 did not exist before this step, so there is no old address
  // or page count to report.
  if (move.from == 0) {
    out_ << fmt::format("{}table created at 0x{:X}: {} ({} kept for records after the lock)\n", kBody, move.to,
                        Plural(move.pages_after, "page", "pages"), kTableReservePages);
  } else {
    out_ << fmt::format("{}table grew: moved from 0x{:X} to 0x{:X}, {} -> {} pages\n", kBody, move.from, move.to,
                        move.pages_before, move.pages_after);
  }
}

// Every record (and the counters) in the verbose trace; otherwise the registers per device and how many
// records are gone.
void TraceWriter::Records(const StepReport& step) {
  if (Verbose()) {
    if (step.smi_counts) out_ << kBody << "counted: " << CountsText(step) << "\n";
    for (const BootScriptRecord& record : step.records_added) out_ << kBody << "record " << RecordLine(record) << "\n";
    // The verbose trace lists the records themselves, so the per-device totals below would add
    // nothing.
    return;
  }
  if (!step.records_added.empty()) {
    out_ << fmt::format("{}recorded {}: {}\n", kBody, Plural(step.records_added.size(), "register", "registers"),
                        RecordsByDevice(step.records_added));
  }
  // The notes of a request, printed above, already say how many records are gone.
  if (!NotesAlways(step) && step.records_dropped != 0) {
    out_ << fmt::format("{}{} gone from the table\n", kBody, Plural(step.records_dropped, "record", "records"));
  }
}

// Each entry saved or changed in the verbose trace; otherwise the names of those saved, on one line.
void TraceWriter::LockBoxChanges(const StepReport& step) {
  // Filled only at the normal level, where an entry that merely changed is left out and the saved
  // ones share a line.
  std::vector<std::string> saved;
  for (const LockBoxChange& change : step.lockbox_changes) {
    const LockBoxRecordView& box = change.lockbox;
    // The short form, for lines that list several entries; the GUID stands in when there is no
    // name.
    const std::string name = LockBoxName(box.guid).empty() ? GuidText(box.guid) : LockBoxName(box.guid);
    if (!Verbose()) {
      if (change.kind == LockBoxChange::Kind::kSaved) saved.push_back(name);
      continue;
    }
    if (change.kind == LockBoxChange::Kind::kSaved) {
      out_ << fmt::format("{}lockbox saved {}: buffer 0x{:X}, 0x{:X} bytes, attributes {}, SMRAM copy at 0x{:X}\n", kBody,
                          LockBoxTitle(box), box.buffer, box.length, AttributesText(box.attributes), box.smram_copy);
      continue;
    }
    std::string what;
    // A change can concern the attributes, the copied bytes or both. With both, the parts are
    // joined by "; ", as in "attributes ... -> ...; 4 bytes of the copy changed, within
    // 0x10-0x13".
    if (change.old_attributes) {
      what = fmt::format("attributes {} -> {}", AttributesText(*change.old_attributes), AttributesText(box.attributes));
    }
    if (change.changed_bytes != 0) {
      if (!what.empty()) what += "; ";
      what += fmt::format("{} of the copy changed, within {}", Plural(change.changed_bytes, "byte", "bytes"),
                          RangesText(change));
    }
    out_ << fmt::format("{}lockbox changed {}: {}\n", kBody, name, what);
  }
  if (!saved.empty()) {
    std::string names;
    for (const std::string& name : saved) names += (names.empty() ? "" : ", ") + name;
    out_ << kBody << "saved into the LockBox: " << names << "\n";
  }
}

// What the resume path restored in place (verbose) and replayed.
void TraceWriter::Resume(const ResumeReport& resume) {
  if (Verbose()) {
    out_ << fmt::format("{}resume: {} in the queue, {} restored in place\n", kBody,
                        Plural(resume.lockboxes.size(), "LockBox record", "LockBox records"), resume.restored.size());
    for (const LockBoxRecordView& box : resume.restored) {
      out_ << fmt::format("{}restored {} -> 0x{:X} (0x{:X} bytes)\n", kDeep, LockBoxTitle(box), box.buffer, box.length);
    }
  }
  // A resume that failed before replaying a record has no run of the table to describe. One that
  // failed partway goes on, so the trace shows how many records were replayed.
  if (!resume.ok() && resume.replayed.empty()) return;
  out_ << fmt::format("{}resume: ran the table at 0x{:X} (TableLength 0x{:X}): {} replayed\n", kBody,
                      resume.table_base, resume.table_length, Plural(resume.replayed.size(), "record", "records"));
  if (Verbose()) {
    for (const BootScriptRecordView& record : resume.replayed) out_ << kDeep << RecordLine(record) << "\n";
  }
  // Skipped records show at the normal level too, each by its offset in the table.
  for (const BootScriptError& skipped : resume.skipped) {
    out_ << fmt::format("{}skipped +0x{:04X}: {}: no bus has that function\n", kDeep, skipped.offset, skipped.message);
  }
}

// After a resume, per device and baseline one line: back or NOT BACK and the names of every register that
// did not come back (the step's warning gives their values); the verbose trace gives every register.
void TraceWriter::Restore(const StepReport& step) {
  // The wording of the last suspend depends on whether a second comparison, against the first
  // suspend, is printed beside it.
  const Baseline last = step.restore_first ? Baseline::kLast : Baseline::kOnly;
  const std::string last_text = BaselineText(step.restore_suspend_step.value_or(0), last);
  // Left empty when there is no first comparison; every use below is guarded by restore_first.
  const std::string first_text = step.restore_first ? BaselineText(step.first_suspend_step.value_or(0), Baseline::kFirst) : "";
  if (Verbose()) {
    out_ << kBody << "restore report " << last_text << " (each register before the suspend against after the resume):\n";
    out_ << RestoreReportText(*step.restore, kDeep, options_.colour);
    if (step.restore_first) {
      out_ << kBody << "restore report " << first_text << ":\n";
      out_ << RestoreReportText(*step.restore_first, kDeep, options_.colour);
    }
    return;
  }
  // Shared by both baselines so that their lines read alike. The verdict looks at every compared
  // register, while the count at the end covers only the recorded ones.
  auto line = [&](const DeviceRestoreReport& device, const std::string& baseline) {
    const std::vector<RegisterVerdict> lost = device.NotBack();
    std::string text = fmt::format("{}{} {}: {} {}: {} of {} recorded registers came back", kBody,
                                   device.location.ToString(), PciDeviceKindName(device.kind),
                                   lost.empty() ? Paint("back", kGreen) : Paint("NOT BACK", kRed), baseline,
                                   device.RecordedRestored(), device.recorded.size());
    if (!lost.empty()) text += "; not back: " + NameList(lost);
    out_ << text << "\n";
  };
  for (const DeviceRestoreReport& device : step.restore->devices) {
    line(device, last_text);
    if (!step.restore_first) continue;
    // A device that the first comparison does not know gets only the line for the last suspend.
    if (const DeviceRestoreReport* first = step.restore_first->Find(device.location)) line(*first, first_text);
  }
  for (const PciLocation& at : step.restore->unknown_targets) {
    out_ << fmt::format("{}{}: written by the replay, no function there before suspend\n", kBody, at.ToString());
  }
}

// Per device, what was recorded and what came back; the requests; the table at the end.
void TraceWriter::Summary(const RunReport& report) {
  // Recomputed from the whole report, so the figures do not depend on what the step callbacks
  // printed.
  const RunSummary summary = Summarize(report);
  out_ << "summary:\n";
  if (summary.devices.empty()) {
    out_ << "  no resume ran: nothing to compare\n";
  }
  // A device's line names every register not back, with its values, against each baseline that finds one.
  for (const DeviceSummary& device : summary.devices) {
    std::string line = fmt::format("  {} {}: {}, {} came back", device.at.ToString(), PciDeviceKindName(device.kind),
                                   Plural(device.recorded, "recorded", "recorded"), device.recorded_back);
    // Recorded registers that came back are a subset of those recorded, so the difference cannot
    // go below zero: 6 recorded with 4 back adds ", 2 not back".
    if (device.recorded_back != device.recorded) {
      line += fmt::format(", {} not back", device.recorded - device.recorded_back);
    }
    line += "; ";
    // Back() takes in every compared register and both baselines. A line can therefore read "6
    // recorded, 6 came back" and still end in NOT BACK, when a register the replay never wrote was
    // lost.
    if (device.Back()) {
      line += fmt::format("{} ({} compared)", Paint("back", kGreen), Plural(device.compared, "register", "registers"));
    } else {
      line += Paint("NOT BACK", kRed) + NotBackText(device);
    }
    out_ << line << "\n";
  }
  out_ << fmt::format("  requests: {} made, {} refused\n", summary.requests, summary.requests_refused);
  // If no step was played there is no table to describe, not even as "none".
  if (!report.steps.empty()) {
    const TableImage& table = report.table;
    if (table.source == TableSource::kNone) {
      out_ << "  table at the end: none";
      if (!table.note.empty()) out_ << ": " << table.note;
      out_ << "\n";
    } else {
      const BootScriptDecodeResult& decoded = report.decoded_table;
      // A TableLength of 0 is shown as a table that was never closed. The byte count is that of
      // the image read, which is why it is given separately from TableLength.
      out_ << fmt::format("  table at the end: {}, {} bytes at 0x{:X}, TableLength 0x{:X}{}, read from {}\n",
                          Plural(decoded.table.records.size(), "record", "records"), table.bytes.size(), table.base,
                          decoded.table.table_length, decoded.table.table_length == 0 ? " (never closed)" : "",
                          table.source == TableSource::kLockBox ? "its LockBox copy" : "reserved memory");
      // The decoder's error is added to the line above, not put in its place, so the records
      // decoded are still counted.
      if (decoded.error) out_ << "  malformed: " << FormatBootScriptError(*decoded.error) << "\n";
    }
  }
  if (!summary.warnings.empty()) {
    out_ << fmt::format("{}{}:\n", Paint(Plural(summary.warnings.size(), "warning", "warnings"), kYellow),
                        report.strict ? " (--strict: each fails the run)" : "");
    // The tag ties each warning back to its step line; a warning from the implicit first load
    // shows "[-]".
    for (const WarningRef& warning : summary.warnings) out_ << "  " << StepTag(warning.step) << " " << warning.text << "\n";
  }
  // Always printed with the summary, even when all counts are zero, so the line has the same shape
  // for every run.
  out_ << fmt::format("counts: {} of {} steps ran; {} held, {} failed; {}; {} back, "
                      "{} not back after the last resume\n",
                      summary.steps_run, summary.steps_total,
                      Plural(summary.expectations_held, "expectation", "expectations"), summary.expectations_failed,
                      Plural(summary.warnings.size(), "warning", "warnings"),
                      Plural(summary.devices_back, "device", "devices"), summary.devices_not_back);
}

void TraceWriter::Result(const RunReport& report) {
  // Colour follows the exit status, so a run that failed only through --strict or an unwritten
  // output is red as well.
  out_ << Paint(ResultText(report), report.ExitStatus() == 0 ? kGreen : kRed) << "\n";
}

void TraceWriter::OnEnd(const RunReport& report) {
  // Quiet skips the summary but not the result, so every run ends with that line.
  if (options_.verbosity != Verbosity::kQuiet) {
    out_ << "\n";
    Summary(report);
  }
  Result(report);
  out_.flush();
}

}  // namespace s3sim::tool
