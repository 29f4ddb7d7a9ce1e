// SPDX-License-Identifier: BSD-2-Clause
#include "tools/run/CycleExpectations.h"

#include <stdexcept>

#include <fmt/format.h>

namespace s3sim::tool {
namespace {

// Throws rather than setting a failure, because without a suspend the step cannot be judged at
// all. The returned reference points into `cycle` and is valid only while its suspend is left in
// place.
const SuspendState& LastSuspend(const CycleState& cycle) {
  if (!cycle.suspend) throw std::runtime_error("no s3-suspend before this step: there is nothing to compare with");
  return *cycle.suspend;
}

std::string RegisterLine(const DeviceRestoreReport& device, const RegisterComparison& reg) {
  // Two hex digits are printed per byte, so a 2-byte register holding 0x10 reads "16-bit" and
  // 0x0010.
  return fmt::format("{} {} (0x{:02X}, {}-bit): 0x{:0{}X} before suspend, 0x{:0{}X} now", device.location.ToString(),
                     reg.name, reg.offset, reg.width * 8, reg.before, reg.width * 2, reg.after, reg.width * 2);
}

std::string ListLines(const std::vector<std::string>& lines) {
  std::string list;
  // Each line brings its own leading line break, so callers append the list straight after a
  // colon, and an empty list adds nothing.
  for (const std::string& line : lines) list += "\n  " + line;
  return list;
}

std::string StepList(const std::vector<size_t>& steps) {
  std::string list;
  // The separator goes before every entry but the first: {4, 7} gives "steps[4], steps[7]".
  for (size_t i = 0; i < steps.size(); ++i) list += fmt::format("{}steps[{}]", i ? ", " : "", steps[i]);
  return list;
}

// Why the registers recorded before the last suspend cannot have come back through the resume path.
std::vector<std::string> CycleFaults(const CycleState& cycle, const SuspendState& suspend) {
  std::vector<std::string> faults;
  // The two cases exclude each other on purpose of meaning: without a resume since the suspend,
  // any stored resume belongs to an earlier cycle, and its error says nothing about this one.
  if (!cycle.resumed_since_suspend) {
    faults.push_back("no s3-resume since the last suspend: the devices are as the power loss left them");
  } else if (cycle.resume && cycle.resume->error) {
    faults.push_back("the resume path stopped: " + *cycle.resume->error);
  }
  // Checked apart from the resume above, so both faults can appear. A suspend that read its
  // records from memory therefore fails "restored" even where every register holds its old value.
  if (suspend.table_source == TableSource::kMemory) {
    std::string fault = "the registers counted as recorded were read from the table in reserved memory (it had no "
                        "LockBox copy at the suspend), which the resume path never runs";
    if (!suspend.table_writes.empty()) fault += "; the operating system wrote into it at " + StepList(suspend.table_writes);
    faults.push_back(std::move(fault));
  }
  return faults;
}

std::string Joined(const std::vector<std::string>& parts) {
  std::string text;
  // Separators go between parts only: "a" and "b" give "a; b", and no parts give an empty string.
  for (const std::string& part : parts) text += (text.empty() ? "" : "; ") + part;
  return text;
}

// The registers the records wrote that do not hold their values from before the last suspend; `recorded`
// is how many registers they wrote.
std::vector<std::string> LostRegisters(const SuspendState& suspend, const PciConfigSpace& pci,
                                       std::span<const BootScriptRecord> records, size_t& recorded) {
  std::vector<std::string> lost;
  // The count is overwritten, not added to, so a caller that sums over several tables must pass a
  // fresh variable and add it up itself.
  recorded = 0;
  for (const DeviceRestoreReport& device : CompareRestore(suspend.snapshot, pci, records).devices) {
    // Counts restored registers as well as lost ones, which lets callers say "2 of 5" and tell
    // "nothing lost" from "nothing recorded".
    recorded += device.recorded.size();
    for (const RegisterComparison& reg : device.recorded) {
      if (!reg.restored()) lost.push_back(RegisterLine(device, reg));
    }
  }
  return lost;
}

}  // namespace

std::vector<BootScriptRecord> EveryCopysRecords(const SuspendState& suspend) {
  // Starts from a copy of the saved table's records and appends the unsaved ones in load order;
  // the suspend state itself is not changed.
  std::vector<BootScriptRecord> records = suspend.records;
  for (const CopyTable& copy : suspend.unsaved_copies) {
    records.insert(records.end(), copy.records.begin(), copy.records.end());
  }
  return records;
}

// Collects every fault before deciding, so one failure names them all. The saved table and each
// unsaved table are judged separately, because only the first can be replayed; the report attached
// to the step covers them together.
void ExpectRestored(const CycleState& cycle, const PciConfigSpace& pci, StepReport& done) {
  done.title = "expect restored";
  const SuspendState& suspend = LastSuspend(cycle);
  size_t recorded = 0;
  const std::vector<std::string> lost = LostRegisters(suspend, pci, suspend.records, recorded);
  // Filled in before any verdict, so a failing step still carries the full comparison. It uses
  // every copy's records, unlike `lost`, which covers the table read at the suspend alone.
  done.restore = CompareRestore(suspend.snapshot, pci, EveryCopysRecords(suspend));
  done.restore_suspend_step = suspend.step;
  // Judged against the last suspend alone: the baseline is "the last" once there was a first before it.
  if (cycle.first_suspend && cycle.first_suspend->step != suspend.step) done.first_suspend_step = cycle.first_suspend->step;

  std::vector<std::string> faults = CycleFaults(cycle, suspend);
  // Records held only in unsaved tables also count as something recorded, which keeps such a run
  // from being reported as having recorded nothing.
  size_t unsaved_records = 0;
  for (const CopyTable& copy : suspend.unsaved_copies) unsaved_records += copy.records.size();
  if (suspend.records.empty() && unsaved_records == 0) {
    faults.push_back("no register was recorded before the last suspend (write {\"expect\": {\"recorded\": 0}} to "
                     "expect that)");
  } else if (!suspend.records.empty() && recorded == 0) {
    // Without this case, records that match no function in the snapshot would give an empty `lost`
    // and pass as 0 of 0.
    faults.push_back(fmt::format("none of the {} records in the table at the last suspend wrote a register of a "
                                 "function present before it",
                                 suspend.records.size()));
  }
  if (!lost.empty()) {
    faults.push_back(fmt::format("{} of {} registers recorded before the last suspend do not hold their values from "
                                 "before it:{}",
                                 lost.size(), recorded, ListLines(lost)));
  }
  // A copy whose table the LockBox never held: no resume replays its records, so what they wrote comes back
  // only where another copy's records wrote it too.
  size_t every_copy = recorded;
  for (const CopyTable& copy : suspend.unsaved_copies) {
    // A copy without records adds neither a fault nor a note.
    if (copy.records.empty()) continue;
    size_t written = 0;
    const std::vector<std::string> copy_lost = LostRegisters(suspend, pci, copy.records, written);
    every_copy += written;
    const std::string what = fmt::format("{}: its boot-script table was never saved into the LockBox, so no resume "
                                         "replayed its {} records",
                                         CopyName(copy.copy, cycle.load_steps), copy.records.size());
    if (!copy_lost.empty()) {
      faults.push_back(fmt::format("{}; {} of its {} registers do not hold their values from before the last "
                                   "suspend:{}",
                                   what, copy_lost.size(), written, ListLines(copy_lost)));
    } else {
      // Only a note, since the values match: the expectation is about what the registers hold, and
      // being left out of the replay is not by itself a failure.
      done.notes.push_back(fmt::format("{}; its {} registers hold their values from before the last suspend all the "
                                       "same (other records wrote them)",
                                       what, written));
    }
  }
  if (!faults.empty()) {
    // Notes added for single copies above stay in the report beside the failure; only the closing
    // "all registers" note is withheld.
    done.failure = Joined(faults);
    return;
  }
  done.notes.push_back(fmt::format("all {} registers recorded before the last suspend hold their values from before it",
                                   every_copy));
}

// Compares the exact number of records in the table read at the suspend. Records of unsaved copies
// are not counted here, unlike in ExpectRestored, and an expected count of 0 passes on an empty
// table.
void ExpectRecorded(const ExpectRecordedStep& expect, const CycleState& cycle, StepReport& done) {
  done.title = fmt::format("expect {} record{} at the last suspend", expect.records, expect.records == 1 ? "" : "s");
  const SuspendState& suspend = LastSuspend(cycle);
  const std::string source = suspend.table_source == TableSource::kLockBox ? "its LockBox copy"
                             : suspend.table_source == TableSource::kMemory ? "reserved memory"
                                                                            : "no table";
  if (suspend.records.size() != expect.records) {
    done.failure = fmt::format("expected {} records in the table at the last suspend, it held {} (read from {})",
                               expect.records, suspend.records.size(), source);
  } else {
    done.notes.push_back(fmt::format("the table held {} records at the last suspend (read from {})",
                                     suspend.records.size(), source));
  }
}

// The device's verdict: every register it compares (named, recorded, set, and a plain function's every byte)
// as before the last suspend, and, from the second cycle on, as before the first.
void ExpectBack(const ExpectBackStep& expect, const CycleState& cycle, const PciConfigSpace& pci, StepReport& done) {
  // Set before LastSuspend can throw, so the step already has its title if there was no suspend.
  done.title = fmt::format("expect {} back", expect.at.ToString());
  const SuspendState& suspend = LastSuspend(cycle);
  // Held in a named local because `device` below points into it; a temporary would leave that
  // pointer dangling.
  RestoreReport restore = CompareRestore(suspend.snapshot, pci, suspend.records);
  const DeviceRestoreReport* device = restore.Find(expect.at);
  // Returns at once, as everything below reads through `device`.
  if (device == nullptr) {
    done.failure = fmt::format("no function at {} before the last suspend: nothing there can come back",
                               expect.at.ToString());
    return;
  }
  const std::string name = fmt::format("{} {}", expect.at.ToString(), PciDeviceKindName(device->kind));
  std::vector<std::string> faults;
  if (!cycle.resumed_since_suspend) {
    faults.push_back("no s3-resume since the last suspend: the devices are as the power loss left them");
  }
  const std::vector<RegisterVerdict> compared = device->Registers();
  // An empty comparison finds no difference, so without this fault the device would pass with
  // nothing checked.
  if (compared.empty()) faults.push_back(fmt::format("the {} model names no register to compare", name));
  // The runner fills first_suspend at the very first suspend too, so its presence alone does not
  // prove a second cycle; the step numbers do. Suspends at steps 3 and 7 give true, a single one
  // at step 3 gives false.
  const bool several = cycle.first_suspend && cycle.first_suspend->step != suspend.step;
  // Adds at most one fault per baseline, listing every differing register under it, and adds
  // nothing when all are back.
  auto judge = [&](const DeviceRestoreReport& against, size_t step, Baseline baseline) {
    const std::vector<RegisterVerdict> lost = against.NotBack();
    if (lost.empty()) return;
    std::vector<std::string> lines;
    for (const RegisterVerdict& verdict : lost) lines.push_back(RegisterVerdictText(verdict));
    faults.push_back(fmt::format("{} is NOT BACK {}: {} of its {} compared registers differ:{}", name,
                                 BaselineText(step, baseline), lost.size(), against.Registers().size(),
                                 ListLines(lines)));
  };
  judge(*device, suspend.step, several ? Baseline::kLast : Baseline::kOnly);
  if (several) {
    // The same live registers are compared again, now with the first snapshot. This catches a
    // value that was already wrong at the last suspend and so matches that baseline.
    RestoreReport first = CompareRestore(cycle.first_suspend->snapshot, pci, suspend.records);
    // A function absent from the first snapshot has no first baseline, so it is judged against the
    // last suspend alone.
    if (const DeviceRestoreReport* then = first.Find(expect.at)) judge(*then, cycle.first_suspend->step, Baseline::kFirst);
  }
  if (!faults.empty()) {
    done.failure = Joined(faults);
    return;
  }
  done.notes.push_back(fmt::format("{} is back: all {} compared registers as before {}", name, compared.size(),
                                   several ? "the last and the first suspend" : "the suspend"));
}

// Compares the live register with the value given in the step. No suspend or resume is needed, so
// it can be asked at any point in a run.
void ExpectRegister(const ExpectRegisterStep& expect, const PciConfigSpace& pci, StepReport& done) {
  const RegisterSetting& reg = expect.reg;
  const unsigned digits = reg.bytes * 2;
  done.title = fmt::format("expect {} register 0x{:02X} ({}-bit) = 0x{:0{}X}", expect.at.ToString(), reg.offset,
                           reg.bytes * 8, reg.value, digits);
  // Read once, so the text and the verdict rest on the same value.
  const uint64_t now = pci.Read(expect.at, reg.offset, reg.bytes);
  const std::string what = fmt::format("{} register 0x{:02X} ({}-bit) holds 0x{:0{}X}", expect.at.ToString(),
                                       reg.offset, reg.bytes * 8, now, digits);
  if (now != reg.value) {
    done.failure = fmt::format("{}, expected 0x{:0{}X}", what, reg.value, digits);
  } else {
    done.notes.push_back(what);
  }
}

void ExpectResume(const ExpectResumeStep& expect, const CycleState& cycle, StepReport& done) {
  // Set before the check that may throw, for the same reason as in ExpectBack.
  done.title = expect.ran ? "expect resume ran" : "expect resume stopped";
  // The stored resume is not cleared by a later suspend, so this judges the most recent resume
  // even when a newer suspend has followed it.
  if (!cycle.resume) throw std::runtime_error("no s3-resume before this step: there is no resume to judge");
  const ResumeState& resume = *cycle.resume;
  if (expect.ran && resume.error) {
    done.failure = "the last resume stopped: " + *resume.error;
  } else if (!expect.ran && !resume.error) {
    done.failure = fmt::format("the last resume replayed the table to its terminate record ({} records)",
                               resume.replayed);
  } else {
    // Reached when the outcome matches the expectation, so an error here is the stop that was
    // asked for and is reported as a note.
    done.notes.push_back(resume.error ? "the last resume stopped: " + *resume.error
                                      : fmt::format("the last resume replayed {} records", resume.replayed));
  }
}

}  // namespace s3sim::tool
