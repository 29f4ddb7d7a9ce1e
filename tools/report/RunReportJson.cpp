// SPDX-License-Identifier: BSD-2-Clause
#include "tools/report/RunReportJson.h"

#include "tools/run/RecordText.h"
#include "tools/report/ReportJson.h"
#include "tools/report/RunSummary.h"
#include "tools/run/ScenarioRunner.h"

namespace s3sim::tool {
namespace {

using OrderedJson = nlohmann::ordered_json;

// Widths are held in bytes and written in bits: a width of 2 becomes 16, and its values get 4
// digits, so 7 reads "0x0007". The offset has at least 2 digits, so 4 reads "0x04".
OrderedJson VerdictJson(const RegisterVerdict& verdict) {
  const RegisterComparison& reg = verdict.reg;
  OrderedJson bits = OrderedJson::array();
  // A register without changed bits gets an empty list, not null. The values of a bit range are
  // not padded, as a range has no register width to pad to.
  for (const ChangedBits& changed : verdict.changed) {
    bits.push_back({{"high", changed.high},
                    {"low", changed.low},
                    {"field", changed.field.empty() ? OrderedJson(nullptr) : OrderedJson(changed.field)},
                    {"before", HexNumber(changed.before)},
                    {"after", HexNumber(changed.after)}});
  }
  return {{"name", reg.name},
          {"offset", RegisterHex(reg.offset, 2)},
          {"width", reg.width * 8},
          {"before", RegisterHex(reg.before, 2 * reg.width)},
          {"after", RegisterHex(reg.after, 2 * reg.width)},
          {"back", reg.restored()},
          {"recorded", RecordingName(verdict.recorded)},
          {"named", verdict.named},
          {"set", verdict.set},
          {"changed_bits", std::move(bits)}};
}

OrderedJson VerdictsJson(const std::vector<RegisterVerdict>& verdicts) {
  OrderedJson list = OrderedJson::array();
  for (const RegisterVerdict& verdict : verdicts) list.push_back(VerdictJson(verdict));
  return list;
}

OrderedJson CountJson(size_t compared, size_t back) { return {{"compared", compared}, {"back", back}}; }

// These strings are part of the report's format, so renaming an enumerator must not change them.
// The return after the switch only serves a value outside the three enumerators.
const char* BaselineName(Baseline baseline) {
  switch (baseline) {
    case Baseline::kOnly: return "only";
    case Baseline::kLast: return "last";
    case Baseline::kFirst: return "first";
  }
  return "only";
}

// The two overloads differ only in the container they take; here each stored record is passed to
// RecordJson as a view. No records give an empty list rather than null, so a reader can loop over
// it without a check.
OrderedJson Records(const std::vector<BootScriptRecord>& records) {
  OrderedJson list = OrderedJson::array();
  for (const BootScriptRecord& record : records) list.push_back(RecordJson(record));
  return list;
}

OrderedJson Records(const BootScriptRecordList& records) {
  OrderedJson list = OrderedJson::array();
  for (const BootScriptRecordView& record : records) list.push_back(RecordJson(record));
  return list;
}

OrderedJson LockBoxes(const std::vector<LockBoxRecordView>& lockboxes) {
  OrderedJson list = OrderedJson::array();
  for (const LockBoxRecordView& box : lockboxes) list.push_back(LockBoxJson(box));
  return list;
}

// A location counts as absent as soon as one of its three parts is 0xFF. The parts are written as
// they are in either case: 0, 31, 2 gives absent false, and 0, 0xFF, 2 gives absent true with the
// device still shown as 255.
OrderedJson LocationJson(const CommandLocation& location) {
  return {{"bus", location[0]},
          {"device", location[1]},
          {"function", location[2]},
          {"absent", location[0] == 0xFF || location[1] == 0xFF || location[2] == 0xFF}};
}

OrderedJson FieldJson(const StepField::Value& value) {
  // One overload per kind of value a field can hold, picked by std::visit. A new alternative that
  // no overload accepts stops the build here instead of going missing from the report.
  struct Visitor {
    OrderedJson operator()(std::nullptr_t) const { return OrderedJson(nullptr); }
    OrderedJson operator()(const std::string& text) const { return text; }
    OrderedJson operator()(uint64_t number) const { return number; }
    OrderedJson operator()(const StepField::Hex& hex) const {
      // 0 digits asks for the shortest form, any other number for padding: the value 7 gives "0x7"
      // with 0 digits and "0x0007" with 4.
      return hex.digits == 0 ? HexNumber(hex.value) : RegisterHex(hex.value, hex.digits);
    }
    OrderedJson operator()(std::span<const uint8_t> bytes) const { return HexString(bytes); }
    OrderedJson operator()(const CommandLocation& location) const { return LocationJson(location); }
  };
  return std::visit(Visitor{}, value);
}

// The step as the scenario gives it, field by field as its action lists them (Scenario.h), so that a reader
// of the report need not parse the title; an expected status stands beside it in "expected_status".
OrderedJson StepFieldsJson(const StepAction& action) {
  // Starts as an object so that an action without fields gives an empty object and not null. The
  // fields keep the order in which FieldsOf lists them.
  OrderedJson fields = OrderedJson::object();
  for (const StepField& field : FieldsOf(action)) fields[field.name] = FieldJson(field.value);
  return fields;
}

// Puts everything known about one step into one object. Some keys are there for every step and
// null when there is nothing to tell, such as "status", "table" and "failure"; others are there
// only for steps they apply to: the handler and guard keys for requests, "resume" and the two
// restore keys when the step has them.
OrderedJson StepJson(const StepReport& step) {
  OrderedJson json;
  json["index"] = step.implicit ? OrderedJson(nullptr) : OrderedJson(step.index);
  json["kind"] = StepKindName(step.kind);
  json["title"] = step.title;
  json["fields"] = StepFieldsJson(step.action);
  json["status"] = step.status ? StatusJson(*step.status) : OrderedJson(nullptr);
  json["expected_status"] = step.expected_status ? StatusJson(*step.expected_status) : OrderedJson(nullptr);
  // Left out for other kinds of step, so a reader can tell a request that made no guard calls,
  // which has an empty list, from a step that is not a request.
  if (IsRequest(step.kind)) {
    json["handlers_called"] = step.handlers_called;
    OrderedJson calls = OrderedJson::array();
    for (const GuardCall& call : step.guard_calls) {
      calls.push_back({{"call", call.kind == GuardCall::kValidateBuffer ? "ValidateBuffer" : "CheckRange"},
                       {"address", HexNumber(call.address)},
                       {"length", call.length},
                       {"status", StatusJson(call.status)}});
    }
    json["guard_calls"] = std::move(calls);
  }
  json["records_added"] = Records(step.records_added);
  json["records_dropped"] = step.records_dropped;
  OrderedJson changes = OrderedJson::array();
  for (const LockBoxChange& change : step.lockbox_changes) {
    // The entry begins with the LockBox's own keys, and those of the change are added after them.
    // The old attributes depend only on their own presence, the changed bytes and ranges on the
    // kind of change.
    OrderedJson entry = LockBoxJson(change.lockbox);
    entry["change"] = change.kind == LockBoxChange::Kind::kSaved ? "saved" : "changed";
    if (change.old_attributes) entry["old_attributes"] = HexNumber(*change.old_attributes);
    if (change.kind == LockBoxChange::Kind::kChanged) {
      entry["changed_bytes"] = change.changed_bytes;
      OrderedJson ranges = OrderedJson::array();
      // Each range becomes a list of two strings, such as ["0x10", "0x13"]. The outer value is
      // already an array, so the pair is added as one element and is not taken for a key with its
      // value.
      for (const auto& [first, last] : change.changed_ranges) ranges.push_back({HexNumber(first), HexNumber(last)});
      entry["changed_ranges"] = std::move(ranges);
    }
    changes.push_back(std::move(entry));
  }
  json["lockboxes"] = std::move(changes);
  // Null when the step has no fill to report. The base is an address and so a string, while used
  // and pages are plain numbers; "table_move" below follows the same rule.
  json["table"] = step.fill ? OrderedJson{{"base", HexNumber(step.fill->base)},
                                          {"used", step.fill->used},
                                          {"pages", step.fill->pages}}
                            : OrderedJson(nullptr);
  json["table_move"] = step.move ? OrderedJson{{"from", HexNumber(step.move->from)},
                                               {"to", HexNumber(step.move->to)},
                                               {"pages_before", step.move->pages_before},
                                               {"pages_after", step.move->pages_after}}
                                 : OrderedJson(nullptr);
  // The replayed records are listed even when the resume has an error, so a reader can see how far
  // it got.
  if (step.resume) {
    const ResumeReport& resume = *step.resume;
    json["resume"] = {{"lockboxes", LockBoxes(resume.lockboxes)},
                      {"restored", LockBoxes(resume.restored)},
                      {"table_base", HexNumber(resume.table_base)},
                      {"table_length", resume.table_length},
                      {"replayed", Records(resume.replayed)},
                      {"error", resume.error ? OrderedJson(*resume.error) : OrderedJson(nullptr)}};
  }
  if (step.restore) {
    // A first suspend step marks a step with two baselines: "restore" is then labelled "last" and
    // "restore_first", if there is one, "first". Without it the one comparison is labelled "only"
    // and "restore_first" is null.
    json["restore"] = RestoreReportJson(*step.restore, step.restore_suspend_step.value_or(0),
                                        step.first_suspend_step ? Baseline::kLast : Baseline::kOnly);
    json["restore_first"] = step.restore_first ? RestoreReportJson(*step.restore_first, step.first_suspend_step.value_or(0),
                                                                   Baseline::kFirst)
                                               : OrderedJson(nullptr);
  }
  json["notes"] = step.notes;
  json["warnings"] = step.warnings;
  json["failure"] = step.failure ? OrderedJson(*step.failure) : OrderedJson(nullptr);
  json["error"] = step.error ? OrderedJson(*step.error) : OrderedJson(nullptr);
  return json;
}

}  // namespace

// Used for a step's restore and for the run's last one. The baseline and the suspend step do not
// affect the comparison, which `restore` already holds; they only label it, so the caller must
// pass those that belong to it.
OrderedJson RestoreReportJson(const RestoreReport& restore, size_t suspend_step, Baseline baseline) {
  OrderedJson devices = OrderedJson::array();
  for (const DeviceRestoreReport& device : restore.devices) {
    const std::vector<RegisterVerdict> registers = device.Registers();
    // "not_back" is the full list with the restored registers taken out, so both lists agree and
    // keep the same order. "back" follows from it: a device is back when nothing is left, which
    // also holds for one with no registers to compare.
    std::vector<RegisterVerdict> not_back = registers;
    std::erase_if(not_back, [](const RegisterVerdict& v) { return v.reg.restored(); });
    // The compared number of each group is the size of its list, except for the rest, where
    // registers that came back are only a number: 10 back and a list of 2 not back give compared
    // 12, back 10.
    OrderedJson counts = {{"recorded", CountJson(device.recorded.size(), device.RecordedRestored())},
                          {"named", CountJson(device.named.size(), device.NamedRestored())},
                          {"set", CountJson(device.set.size(), device.SetRestored())},
                          {"rest", CountJson(device.rest_back + device.rest_not_back.size(), device.rest_back)}};
    devices.push_back({{"at", device.location.ToString()},
                       {"kind", PciDeviceKindName(device.kind)},
                       {"back", not_back.empty()},
                       {"not_back", VerdictsJson(not_back)},
                       {"registers", VerdictsJson(registers)},
                       {"counts", std::move(counts)}});
  }
  OrderedJson unknown = OrderedJson::array();
  for (const PciLocation& at : restore.unknown_targets) unknown.push_back(at.ToString());
  return {{"baseline", {{"suspend", BaselineName(baseline)}, {"suspend_step", suspend_step}}},
          {"all_recorded_restored", restore.AllRecordedRestored()},
          {"devices", devices},
          {"unknown_targets", unknown}};
}

// Builds the whole report: the set-up first, then the steps, the final table and LockBoxes, the
// last restore, and the result. It only reads `report`, so output errors noted after this call are
// not in the JSON.
OrderedJson RunReportJson(const RunReport& report) {
  OrderedJson json;
  json["schema"] = kReportSchema;
  json["scenario"] = report.file;
  json["description"] = report.description;
  json["image"] = ImageKindName(report.image);
  json["image_path"] = report.image_path.empty() ? OrderedJson(nullptr) : OrderedJson(report.image_path);
  OrderedJson refuse = OrderedJson::array();
  for (const AddressRange& range : report.guard.refuse) {
    refuse.push_back({{"address", HexNumber(range.address)}, {"length", range.length}});
  }
  json["guard"] = {{"policy", GuardPolicyName(report.guard.policy)}, {"refuse", refuse}};
  OrderedJson devices = OrderedJson::array();
  for (const DeviceSpec& device : report.devices) {
    devices.push_back({{"at", device.at.ToString()}, {"kind", PciDeviceKindName(device.kind)}});
  }
  json["devices"] = std::move(devices);
  json["setup_notes"] = report.setup_notes;
  OrderedJson steps = OrderedJson::array();
  for (const StepReport& step : report.steps) steps.push_back(StepJson(step));
  json["steps"] = std::move(steps);
  // TableJson gives the decoded part, and the keys below say where the bytes came from. "bytes" is
  // the size of the data held, kept apart from the "table_length" in the decoded table; "note" is
  // there only when it is not empty.
  OrderedJson table = TableJson(report.decoded_table);
  table["source"] = TableSourceName(report.table.source);
  table["base"] = HexNumber(report.table.base);
  table["bytes"] = report.table.bytes.size();
  if (!report.table.note.empty()) table["note"] = report.table.note;
  json["table"] = std::move(table);
  json["lockboxes"] = LockBoxes(report.lockboxes);
  // Without a resume that was compared, both restore keys are null. The label is "last" only when
  // a comparison with the first suspend exists beside this one, so "last" here goes with a
  // non-null "restore_first".
  json["restore"] = report.last_restore
                        ? RestoreReportJson(*report.last_restore, report.last_restore_suspend_step.value_or(0),
                                            report.last_restore_first ? Baseline::kLast : Baseline::kOnly)
                        : OrderedJson(nullptr);
  json["restore_first"] = report.last_restore_first ? RestoreReportJson(*report.last_restore_first,
                                                                        report.first_suspend_step.value_or(0),
                                                                        Baseline::kFirst)
                                                    : OrderedJson(nullptr);
  // The JUnit report takes its device verdicts and warnings from the same Summarize, so the two
  // formats agree on them.
  const RunSummary summary = Summarize(report);
  OrderedJson warnings = OrderedJson::array();
  for (const WarningRef& warning : summary.warnings) {
    // A warning that belongs to no step has a null "step", so a reader must not take that key for
    // a number unchecked.
    warnings.push_back({{"step", warning.step ? OrderedJson(*warning.step) : OrderedJson(nullptr)},
                        {"warning", warning.text}});
  }
  // Per device the run's verdict: back against every baseline, else what each baseline found.
  OrderedJson verdicts = OrderedJson::array();
  for (const DeviceSummary& device : summary.devices) {
    verdicts.push_back({{"at", device.at.ToString()},
                        {"kind", PciDeviceKindName(device.kind)},
                        {"back", device.Back()},
                        {"not_back", VerdictsJson(device.not_back)},
                        {"not_back_first", VerdictsJson(device.not_back_first)}});
  }
  // The exit status comes from the report itself and is not worked out again from the counts
  // beside it. The lists are moved in, so `warnings` and `verdicts` must not be used after this.
  json["result"] = {{"exit_status", report.ExitStatus()},
                    {"strict", report.strict},
                    {"failed_expectations", report.failed_expectations},
                    {"steps", {{"total", summary.steps_total}, {"run", summary.steps_run}}},
                    {"expectations", {{"held", summary.expectations_held}, {"failed", summary.expectations_failed}}},
                    {"warnings", {{"count", summary.warnings.size()}, {"list", std::move(warnings)}}},
                    {"devices", {{"back", summary.devices_back}, {"not_back", summary.devices_not_back}, {"list", std::move(verdicts)}}},
                    {"error", report.error ? OrderedJson(*report.error) : OrderedJson(nullptr)},
                    {"output_errors", report.output_errors}};
  return json;
}

}  // namespace s3sim::tool
