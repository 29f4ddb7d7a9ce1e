#include "tools/ScenarioRunner.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>

#include <fmt/format.h>

#include "Guids.h"
#include "sim/loader/ModuleImage.h"
#include "sim/memory/PhysicalMemory.h"
#include "sim/Platform.h"
#include "tools/CycleExpectations.h"
#include "tools/RecordText.h"
#include "tools/StepObserver.h"
#include "tools/StatusText.h"

namespace s3sim::tool {
namespace {

constexpr bool IsError(uint64_t status) { return (status >> 63) != 0; }

bool Absent(const CommandLocation& location) {
  return location[0] == 0xFF || location[1] == 0xFF || location[2] == 0xFF;
}

}  // namespace

// Takes the lowest byte first, so a word stored little-endian comes out in reading order:
// 0x49434841 gives 0x41, 0x48, 0x43, 0x49, that is "AHCI". The result has four characters whatever
// the signature holds, zero bytes included.
std::string CommandWordText(uint32_t signature) {
  std::string word;
  for (int i = 0; i < 4; ++i) {
    char c = static_cast<char>(signature >> (8 * i));
    // A byte from 0x80 up becomes '.' on any host: it is negative where char is signed and fails
    // the first test, and it fails the second where char is unsigned.
    word += (c >= 0x20 && c < 0x7F) ? c : '.';
  }
  return word;
}

namespace {

// What stood before a step that the checks after it look back at: the boot-script private data and
// where the table was read from.
struct PrivateDataBefore {
  std::optional<ScriptTablePrivateData> boot;
  std::optional<ScriptTablePrivateData> smm;
  TableSource table_source = TableSource::kNone;
};

// The fields of the private data that differ, "SmmLocked 0 -> 1, InSmm 0 -> 1".
std::string PrivateDataChanges(const ScriptTablePrivateData& before, const ScriptTablePrivateData& after) {
  std::string text;
  // Both values are widened to uint64_t so that one lambda serves addresses, lengths and flags. A
  // field that did not change adds nothing, so two equal instances give an empty text, which
  // Compare takes as nothing to note.
  auto field = [&](std::string_view name, uint64_t old_value, uint64_t new_value, bool hex) {
    if (old_value == new_value) return;
    if (!text.empty()) text += ", ";
    text += hex ? fmt::format("{} 0x{:X} -> 0x{:X}", name, old_value, new_value)
                : fmt::format("{} {} -> {}", name, old_value, new_value);
  };
  field("TableBase", before.table_base, after.table_base, true);
  field("TableLength", before.table_length, after.table_length, true);
  field("TableMemoryPageNumber", before.table_memory_page_number, after.table_memory_page_number, false);
  field("InSmm", before.in_smm, after.in_smm, false);
  field("AtRuntime", before.at_runtime, after.at_runtime, false);
  field("BootTimeScriptLength", before.boot_time_script_length, after.boot_time_script_length, true);
  field("SmmLocked", before.smm_locked, after.smm_locked, false);
  field("BackFromS3", before.back_from_s3, after.back_from_s3, false);
  return text;
}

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

size_t ExpectedRecords(const SaveCommand& command) {
  if (command.save_type != 1 && command.save_type != 2) return 0;
  if (command.signature == kSignatureAhci) return (Absent(command.bridge) ? 0 : 6) + (Absent(command.controller) ? 0 : 3);
  if (command.signature == kSignatureIde0) return Absent(command.bridge) ? 0 : 6 + 17;
  return 0;
}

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

  RunReport Run() {
    if (BuildPlatform()) {
      if (listener_) listener_->OnStart(report_);
      observer_.emplace(*platform_);
      for (const Step& step : scenario_.steps) {
        StepReport& done = report_.steps.emplace_back(RunStep(step));
        if (listener_) listener_->OnStep(report_, done);
        if (done.error) {
          report_.error = done.error;
          break;
        }
      }
      report_.table = ReadTableImage(*platform_);
      if (!report_.table.bytes.empty()) report_.decoded_table = DecodeTableBytes(report_.table.bytes);
      report_.lockboxes = platform_->ReadLockBoxes().lockboxes;
    } else if (listener_) {
      listener_->OnStart(report_);
    }
    if (listener_) listener_->OnEnd(report_);
    return std::move(report_);
  }

 private:
  bool BuildPlatform() {
    PlatformOptions options;
    options.guard = scenario_.guard;
    options.pcd = scenario_.pcd;
    try {
      platform_ = std::make_unique<Platform>(options);
      platform_->EnableSmiCounters(true);
      for (size_t i = 0; i < scenario_.devices.size(); ++i) {
        const DeviceSpec& device = scenario_.devices[i];
        platform_->Pci().Attach(device.at, device.kind);
        for (const RegisterSetting& reg : device.registers) {
          platform_->Pci().Write(device.at, reg.offset, reg.bytes, reg.value);
          uint64_t reads = platform_->Pci().Read(device.at, reg.offset, reg.bytes);
          if (reads != reg.value) {
            report_.setup_notes.push_back(fmt::format(
                "devices[{}] ({} {}): register 0x{:02X} ({}-bit) written 0x{:0{}X} reads back 0x{:0{}X} (read-only "
                "or write-one-to-clear bits of the model)",
                i, device.at.ToString(), PciDeviceKindName(device.kind), reg.offset, reg.bytes * 8, reg.value,
                reg.bytes * 2, reads, reg.bytes * 2));
          }
        }
      }
    } catch (const std::exception& error) {
      report_.error = fmt::format("{}: cannot build the platform: {}", scenario_.file, error.what());
      return false;
    }
    return true;
  }

  StepReport RunStep(const Step& step) {
    StepReport done;
    done.index = step.index;
    done.implicit = step.implicit;
    done.action = step.action;
    const PrivateDataBefore before{observer_->BootData(), observer_->SmmData(), observer_->Table().source};
    scope_ = StepScope{};
    size_t violations_before = platform_->Violations().size();
    size_t guard_calls_before = platform_->GuardCalls().size();
    try {
      std::visit([&](const auto& action) { Play(action, done); }, step.action);
    } catch (const ImageLoadError& error) {
      done.error = fmt::format("the image was refused: {}", error.what());
    } catch (const std::exception& error) {
      done.error = error.what();
    }
    // A step that stopped part-way may have done anything it reached: everything is compared.
    if (done.error && scope_.reach != StepScope::Reach::kNothing) scope_ = StepScope{};
    Compare(observer_->Update(scope_), before, done);
    NoteTableFill(before, done);
    const auto& guard_calls = platform_->GuardCalls();
    done.guard_calls.assign(guard_calls.begin() + static_cast<ptrdiff_t>(guard_calls_before), guard_calls.end());
    for (const GuardCall& call : done.guard_calls) {
      if (!IsError(call.status)) continue;
      if (call.kind == GuardCall::kValidateBuffer) {
        done.notes.push_back(fmt::format("the buffer guard refused the message at 0x{:X} ({} bytes) with {}",
                                         call.address, call.length, FormatStatus(call.status)));
      } else {
        done.notes.push_back(fmt::format("the buffer guard refused the range 0x{:X} ({} bytes) with {}: no record "
                                         "for that register",
                                         call.address, call.length, FormatStatus(call.status)));
      }
    }
    if (pending_request_) {
      if (!done.error) CheckRequest(*pending_request_, done, before);
      pending_request_.reset();
    }
    const auto& violations = platform_->Violations();
    for (size_t i = violations_before; i < violations.size(); ++i) {
      done.warnings.push_back("platform: " + violations[i]);
    }
    if (done.expected_status && done.status && *done.expected_status != *done.status) {
      done.failure = fmt::format("expected {}, got {}", FormatStatus(*done.expected_status), FormatStatus(*done.status));
    }
    if (done.failure) {
      ++report_.failed_expectations;
    } else if (!done.error && (done.kind == "expect" || done.expected_status)) {
      ++report_.held_expectations;
    }
    if (done.error) {
      std::string where = step.implicit ? std::string("the driver load before the first step")
                                        : fmt::format("steps[{}] ({})", step.index, done.kind);
      done.error = fmt::format("{}: {}: {}", scenario_.file, where, *done.error);
    }
    return done;
  }

  // Records, LockBox entries and private data: what the step changed.
  void Compare(ObservedChange change, const PrivateDataBefore& before, StepReport& done) {
    if (change.rewind) {
      done.notes.push_back(fmt::format("the first record since the resume rewound the table to the boot-time script "
                                       "(0x{:X} bytes, {} records): what was recorded after exit boot services or "
                                       "legacy boot in the boot before the S3 cycle is dropped",
                                       change.rewind->boot_time_script_length, change.rewind->records_kept));
    }
    done.records_dropped = change.records_dropped;
    done.records_added = std::move(change.records_added);
    if (done.records_dropped != 0) {
      done.notes.push_back(fmt::format(
          "{} record{} that the table held before this step {} gone from it", done.records_dropped,
          done.records_dropped == 1 ? "" : "s", done.records_dropped == 1 ? "is" : "are"));
    }
    done.lockbox_changes = std::move(change.lockbox_changes);

    // The private data tell where the boot-script library stands; its phase changes come with phase events.
    auto describe = [&](std::string_view name, UINTN token, const std::optional<ScriptTablePrivateData>& old_data,
                        const std::optional<ScriptTablePrivateData>& new_data) {
      if (!new_data) return;
      if (!old_data) {
        done.notes.push_back(fmt::format("boot-script {} private data at 0x{:X} (build setting {})", name,
                                         platform_->PcdGet(token), token));
      } else if (done.kind == "phase") {
        std::string changes = PrivateDataChanges(*old_data, *new_data);
        if (!changes.empty()) done.notes.push_back(fmt::format("boot-script {} private data: {}", name, changes));
      }
    };
    describe("boot-time", kPcdTokenBootScriptPrivateData, before.boot, observer_->BootData());
    describe("SMM", kPcdTokenBootScriptPrivateSmmData, before.smm, observer_->SmmData());
  }

  // Where the table stands after the step and whether the step created or moved it. A move is seen in the
  // boot-time instance, the only one whose table can grow; the SMM instance takes the same table over.
  // Only a request creates or grows the table: another step that changes TableBase (an operating system
  // write, the resume putting it back) moves nothing, and the private-data notes say what changed.
  void NoteTableFill(const PrivateDataBefore& before, StepReport& done) {
    const std::optional<ScriptTablePrivateData> boot = observer_->BootData();
    const std::optional<ScriptTablePrivateData> smm = observer_->SmmData();
    const std::optional<ScriptTablePrivateData>& now = smm_ready_to_lock_seen_ && smm && smm->table_base ? smm : boot;
    if (now && now->table_base != 0) done.fill = TableFill{now->table_base, now->table_length, now->table_memory_page_number};
    const uint64_t base_before = before.boot ? before.boot->table_base : 0;
    const bool request = done.kind == "smi" || done.kind == "smi-bytes";
    if (request && boot && boot->table_base != 0 && boot->table_base != base_before) {
      done.move = TableMove{base_before, boot->table_base, before.boot ? before.boot->table_memory_page_number : 0u,
                            boot->table_memory_page_number};
    }
  }

  // The instance records go through now: the SMM one from SMM ready-to-lock on.
  std::optional<ScriptTablePrivateData> CurrentInstance(const PrivateDataBefore& before) const {
    return smm_ready_to_lock_seen_ && before.smm ? before.smm : before.boot;
  }

  void Play(const LoadStep& load, StepReport& done) {
    done.kind = "load";
    const bool second = loads_ > 0;
    const std::string image = !report_.image_path.empty()        ? report_.image_path
                              : report_.image == ImageKind::kEfi ? "SataS3Save.efi"
                                                                 : "host module";
    done.title = fmt::format("load driver ({}){}", image,
                             done.implicit ? ", before the steps" : second ? ", another copy" : "");
    done.expected_status = load.expect_status;
    EFI_STATUS status = report_.image_path.empty() ? platform_->LoadModule(report_.image)
                                                   : platform_->LoadModuleFile(ImageKind::kEfi, report_.image_path);
    ++loads_;
    done.status = status;
    if (!platform_->Modules().empty()) done.notes.push_back(platform_->Modules().back().description);
    if (second && scenario_.pcd) {
      done.notes.push_back("a second copy of the driver, with its own globals; it shares the build settings, the SMM "
                           "configuration table, the boot-script table and the LockBox queue with the first");
    } else if (second) {
      done.warnings.push_back("a second copy of the driver without the PCD protocol: it keeps a boot-script table of "
                              "its own, but every copy saves its table under one LockBox GUID, so only the first "
                              "table saved reaches the resume path; the other copies' records after the lock are "
                              "refused with EFI_NOT_FOUND");
    }
    if (IsError(status) && !load.expect_status) {
      done.warnings.push_back(fmt::format("the driver's entry failed with {}: its tear-down chain ran and it "
                                          "registered no handler",
                                          FormatStatus(status)));
    }
    if (scenario_.guard.policy == GuardPolicy::kLate && !late_guard_installed_) {
      platform_->InstallLateGuard();
      late_guard_installed_ = true;
      done.notes.push_back("buffer guard installed now, after the driver loaded: this copy looked for it at load "
                           "and will never use it");
    }
  }

  // The observer still holds what stood before the step while the step plays.
  void Play(const PhaseStep& phase, StepReport& done) {
    done.kind = "phase";
    const std::optional<ScriptTablePrivateData>& boot_before = observer_->BootData();
    done.title = PhaseEventName(phase.event);
    Platform& platform = *platform_;
    switch (phase.event) {
      case PhaseEvent::kEndOfDxe:
        platform.EndOfDxe();
        break;
      case PhaseEvent::kDxeSmmReadyToLock:
      case PhaseEvent::kSmmReadyToLock:
        // Either event closes the table (SMM ready-to-lock does what DXE SMM ready-to-lock left undone); closed
        // with no table, it can never be created again.
        if (boot_before && boot_before->table_base == 0 && boot_before->smm_locked == 0) {
          done.warnings.push_back(fmt::format(
              "{} with no boot-script table yet: the table is locked before it was ever created, so every record "
              "from now on is refused with EFI_OUT_OF_RESOURCES and the resume path gets no table",
              phase.event == PhaseEvent::kDxeSmmReadyToLock ? "DXE SMM ready-to-lock" : "SMM ready-to-lock"));
        }
        if (phase.event == PhaseEvent::kDxeSmmReadyToLock) {
          platform.DxeSmmReadyToLock();
        } else {
          platform.SmmReadyToLock();
          smm_ready_to_lock_seen_ = true;
        }
        break;
      case PhaseEvent::kExitBootServices:
        platform.ExitBootServices();
        break;
      case PhaseEvent::kLegacyBoot:
        platform.LegacyBoot();
        break;
      case PhaseEvent::kS3Suspend:
        done.title = "s3-suspend (S3 entry, then power loss)";
        if (observer_->Table().source != TableSource::kLockBox) {
          done.warnings.push_back("the boot-script table has no LockBox entry (it is saved at DXE SMM "
                                  "ready-to-lock): the resume path will find no table to run");
        }
        cycle_.suspend = SuspendState{TakePciSnapshot(platform.Pci()), observer_->Records(),
                                      observer_->Table().source, cycle_.table_writes};
        cycle_.resumed_since_suspend = false;
        suspended_ = true;
        platform.S3Entry();
        platform.PowerLoss();
        done.notes.push_back(fmt::format("S3 entry handlers ran; power lost: every PCI function is back at its "
                                         "reset values ({} registers recorded in the table at suspend)",
                                         cycle_.suspend->records.size()));
        break;
      case PhaseEvent::kS3Resume:
        done.title = "s3-resume (the resume path)";
        if (!suspended_) {
          done.warnings.push_back("s3-resume without an s3-suspend since the last resume: the devices were never "
                                  "powered off");
        }
        suspended_ = false;
        done.resume = platform.S3Resume();
        if (!done.resume->ok()) done.warnings.push_back("the resume path stopped: " + *done.resume->error);
        cycle_.resume = ResumeState{done.resume->error, done.resume->replayed.size()};
        cycle_.resumed_since_suspend = cycle_.suspend.has_value();
        if (cycle_.suspend) {
          done.restore = CompareRestore(cycle_.suspend->snapshot, platform.Pci(), done.resume->replayed);
          report_.last_restore = done.restore;
          WarnAboutRestore(*done.restore, done);
        }
        break;
      case PhaseEvent::kEndOfS3Resume:
        platform.EndOfS3Resume();
        break;
    }
  }

  void WarnAboutRestore(const RestoreReport& restore, StepReport& done) {
    for (const DeviceRestoreReport& device : restore.devices) {
      std::string name = fmt::format("{} {}", device.location.ToString(), PciDeviceKindName(device.kind));
      size_t lost_recorded = device.recorded.size() - device.RecordedRestored();
      if (lost_recorded != 0) {
        done.warnings.push_back(fmt::format("{}: {} of {} recorded registers did not come back as they were before "
                                            "suspend",
                                            name, lost_recorded, device.recorded.size()));
      }
      // What the recording misses: named registers no replayed record wrote whole that came back changed.
      std::vector<std::string> missed;
      for (const RegisterComparison& reg : device.named) {
        if (reg.restored()) continue;
        // A record of part of a register (the command byte of the 16-bit Command) leaves the rest unrecorded.
        bool covered = std::any_of(device.recorded.begin(), device.recorded.end(), [&](const RegisterComparison& r) {
          return r.offset <= reg.offset && reg.offset + reg.width <= r.offset + r.width;
        });
        if (!covered) missed.push_back(reg.name);
      }
      if (missed.empty()) continue;
      std::string list;
      for (size_t i = 0; i < missed.size() && i < 4; ++i) list += (i ? ", " : "") + missed[i];
      if (missed.size() > 4) list += fmt::format(" and {} more", missed.size() - 4);
      done.warnings.push_back(fmt::format("{}: {}{} register{} that no replayed record wrote whole did not come "
                                          "back as before suspend: {}",
                                          name, device.recorded.empty() ? "no register of this function was replayed; " : "",
                                          missed.size(), missed.size() == 1 ? "" : "s", list));
    }
    for (const PciLocation& at : restore.unknown_targets) {
      done.notes.push_back(fmt::format("the replay wrote to {}, where no function was present before suspend",
                                       at.ToString()));
    }
  }

  void CheckSaveCommand(const SaveCommand& command, const SmiResult& result, StepReport& done,
                        const PrivateDataBefore& before) {
    if (command.signature == kSignatureIde0 && !Absent(command.bridge)) {
      done.notes.push_back(fmt::format("\"IDE0\" records the IDE register table at the bridge location {}, not at the "
                                       "controller location {}",
                                       CommandLocationText(command.bridge), CommandLocationText(command.controller)));
    }
    // PCI-configuration records at a device above 31 or a function above 7: made, but never replayed.
    std::vector<CommandLocation> recorded_at;
    if (!Absent(command.bridge)) recorded_at.push_back(command.bridge);
    if (command.signature == kSignatureAhci && !Absent(command.controller)) recorded_at.push_back(command.controller);
    for (const CommandLocation& at : recorded_at) {
      if (command.save_type == 1 && (at[1] > kPciMaxDevice || at[2] > kPciMaxFunction)) {
        done.notes.push_back(fmt::format("the records at {} name a device above 0x1f or a function above 7, which no "
                                         "bus has: the resume skips them, so a request that made them all answers "
                                         "EFI_INVALID_PARAMETER",
                                         CommandLocationText(at)));
      }
    }
    if (result.handlers_called == 0) {
      done.warnings.push_back("no handler is registered under the driver's GUID (\"UREG\" removed it, or no copy "
                              "of the driver loaded): the request reached nothing");
      return;
    }
    size_t validated = 0;
    size_t approved = 0;
    size_t ranges_refused = 0;
    for (const GuardCall& call : done.guard_calls) {
      if (call.kind == GuardCall::kValidateBuffer) {
        ++validated;
        approved += !IsError(call.status);
      } else if (IsError(call.status)) {
        ++ranges_refused;
      }
    }
    size_t per_request = ExpectedRecords(command);
    if (per_request == 0) {
      std::string why = command.save_type != 1 && command.save_type != 2
                            ? fmt::format("save type {} is neither 1 (PCI configuration) nor 2 (memory)", command.save_type)
                        : command.signature == kSignatureIde0 ? "the bridge location is absent"
                                                              : "both locations are absent";
      done.notes.push_back("nothing to record: " + why);
      return;
    }
    if (approved == 0) {
      if (validated != 0) done.warnings.push_back("the buffer guard refused the message: nothing recorded");
      return;
    }
    // A private table is out of sight until the lock saves it into the LockBox.
    if (!scenario_.pcd && before.table_source != TableSource::kLockBox) {
      done.notes.push_back("without the PCD protocol the copies' tables are private: s3sim sees a table only once "
                           "it is saved into the LockBox, so the records of this request are not listed");
      return;
    }
    size_t expected = per_request * approved;
    size_t made = done.records_added.size();
    auto current = CurrentInstance(before);
    if (made != 0 && current && current->at_runtime) {
      done.notes.push_back("recorded after exit boot services or legacy boot: replayed at the next resume, then "
                           "dropped from the table by the first record made after that resume");
    }
    if (made >= expected) return;
    std::string reason;
    if (done.status && !EFI_ERROR(*done.status)) {
      // Success means every record was made: what is missing is only out of s3sim's sight.
      reason = "the request answered success, so every record was made, but the table cannot be read as far as "
               "them (an earlier record in it is broken)";
    } else if (current && current->smm_locked && current->table_base == 0) {
      reason = "the table was locked before it was ever created: every record is refused";
    } else if (current && current->smm_locked && !current->in_smm) {
      reason = "the table is locked outside SMM (DXE SMM ready-to-lock came, SMM ready-to-lock has not): every "
               "record is refused with EFI_OUT_OF_RESOURCES";
    } else if (done.status == EFI_NOT_FOUND) {
      reason = "this copy's boot-script table is not the one in the LockBox (its save failed at the lock, or "
               "without the PCD protocol another copy's private table was saved under the shared GUID): every "
               "record after the lock is refused with EFI_NOT_FOUND, since no resume would replay it";
    } else if (ranges_refused != 0) {
      reason = fmt::format("the buffer guard refused {} of the memory ranges", ranges_refused);
    } else if (done.status == EFI_OUT_OF_RESOURCES) {
      reason = "the table has no room left (after the lock only the reserved pages take records)";
    } else {
      reason = "the others were refused; the request answers the first refusal among its records";
    }
    done.warnings.push_back(fmt::format("{} of {} registers recorded: {}", made, expected, reason));
  }

  void Play(const SmiStep& smi, StepReport& done) {
    done.kind = "smi";
    done.expected_status = smi.expect_status;
    SataCommand command;
    command.signature = smi.signature;
    std::copy(smi.bridge.begin(), smi.bridge.end(), command.bridge);
    std::copy(smi.controller.begin(), smi.controller.end(), command.controller);
    command.save_type = smi.save_type;
    if (smi.signature == kSignatureUreg) {
      done.title = "smi UREG";
    } else {
      done.title = fmt::format("smi {} bridge {} controller {} save-type {}", CommandWordText(smi.signature),
                               CommandLocationText(smi.bridge), CommandLocationText(smi.controller), smi.save_type);
    }
    size_t handlers_before = platform_->SmiHandlerCount(gSataS3SaveSmiHandlerGuid);
    SmiResult result = platform_->SendCommand(command);
    FinishSmi(handlers_before, result, SaveCommand{smi.signature, smi.bridge, smi.controller, smi.save_type}, done);
  }

  void Play(const SmiBytesStep& raw, StepReport& done) {
    done.kind = "smi-bytes";
    done.expected_status = raw.expect_status;
    done.title = fmt::format("smi-bytes {} (size {})", HexBytes(raw.bytes, 16), raw.size);
    SmiRequest request;
    request.data = raw.bytes;
    request.message_length = raw.size;
    size_t handlers_before = platform_->SmiHandlerCount(gSataS3SaveSmiHandlerGuid);
    SmiResult result = platform_->Communicate(request);
    SaveCommand command;
    if (raw.size >= 4) {
      std::memcpy(&command.signature, raw.bytes.data(), 4);
      if (raw.size >= 13) {
        std::copy(raw.bytes.begin() + 5, raw.bytes.begin() + 8, command.bridge.begin());
        std::copy(raw.bytes.begin() + 9, raw.bytes.begin() + 12, command.controller.begin());
        command.save_type = raw.bytes[12];
      } else if (command.signature == kSignatureAhci || command.signature == kSignatureIde0) {
        done.notes.push_back(fmt::format("\"{}\" in a message of {} bytes, shorter than the 13-byte command",
                                         CommandWordText(command.signature), raw.size));
        command.signature = 0;
      }
    }
    FinishSmi(handlers_before, result, command, done);
  }

  // The records a request made are known only once the step is over: the checks wait for Compare.
  void FinishSmi(size_t handlers_before, const SmiResult& result, const SaveCommand& command, StepReport& done) {
    done.status = result.status;
    done.handlers_called = result.handlers_called;
    done.smi_counts = platform_->LastSmiCounts();
    scope_.reach = StepScope::Reach::kRequest;
    scope_.copy_writes = done.smi_counts ? &platform_->LastSmiCopyWrites() : nullptr;
    pending_request_ = PendingRequest{command, result, handlers_before};
  }

  void CheckRequest(const PendingRequest& request, StepReport& done, const PrivateDataBefore& before) {
    const SaveCommand& command = request.command;
    const size_t handlers = request.result.handlers_called;
    size_t validated = 0;
    for (const GuardCall& call : done.guard_calls) validated += call.kind == GuardCall::kValidateBuffer;
    // A copy of the driver that found no buffer guard when it loaded answers EFI_SUCCESS and does nothing.
    if (handlers != 0 && validated < handlers) {
      done.warnings.push_back(fmt::format(
          "{} consulted no buffer guard: a copy of the driver that found none when it loaded answers every request "
          "with EFI_SUCCESS and does nothing",
          handlers == 1 ? std::string("the handler")
                        : fmt::format("{} of the {} handlers called", handlers - validated, handlers)));
    }
    if (command.signature == kSignatureAhci || command.signature == kSignatureIde0) {
      CheckSaveCommand(command, request.result, done, before);
    } else if (handlers == 0) {
      done.notes.push_back("no handler is registered under the driver's GUID");
    } else if (command.signature == kSignatureUreg) {
      size_t now = platform_->SmiHandlerCount(gSataS3SaveSmiHandlerGuid);
      if (now < request.handlers_before) {
        done.notes.push_back(fmt::format("the handler is unregistered: {} handler{} left under the driver's GUID", now,
                                         now == 1 ? "" : "s"));
      } else {
        done.notes.push_back("the handler is still registered");
      }
    }
  }

  void Play(const OsWriteStep& write, StepReport& done) {
    done.kind = "os-write";
    uint64_t address = 0;
    if (write.address) {
      address = *write.address;
      done.title = fmt::format("os-write {} byte{} at 0x{:X}: {}", write.bytes.size(), write.bytes.size() == 1 ? "" : "s",
                               address, HexBytes(write.bytes, 16));
    } else {
      done.title = fmt::format("os-write {} byte{} at table offset 0x{:X}: {}", write.bytes.size(),
                               write.bytes.size() == 1 ? "" : "s", *write.table_offset, HexBytes(write.bytes, 16));
      auto table = LocateTableInMemory(*platform_);
      if (!table) throw std::runtime_error("there is no boot-script table yet to write into");
      if (*write.table_offset >= table->allocation || write.bytes.size() > table->allocation - *write.table_offset) {
        throw std::runtime_error(fmt::format("table-offset 0x{:X} and {} bytes run past the table's 0x{:X}-byte "
                                             "allocation at 0x{:X}",
                                             *write.table_offset, write.bytes.size(), table->allocation, table->base));
      }
      address = table->base + *write.table_offset;
      done.title = fmt::format("os-write {} byte{} at table offset 0x{:X} (0x{:X}): {}", write.bytes.size(),
                               write.bytes.size() == 1 ? "" : "s", *write.table_offset, address,
                               HexBytes(write.bytes, 16));
    }
    // A write into the table in reserved memory is remembered: a recorded set read from there later is suspect.
    if (auto table = LocateTableInMemory(*platform_);
        table && table->allocation != 0 && address <= table->base + (table->allocation - 1) &&
        table->base <= address + (write.bytes.size() - 1)) {
      cycle_.table_writes.push_back(done.index);
    }
    platform_->OsWrite(address, write.bytes);
    scope_.reach = StepScope::Reach::kOsWrite;
    scope_.written_address = address;
    scope_.written_length = write.bytes.size();
    if (PciConfigSpace::InWindow(address, 1)) done.notes.push_back("the write lands in PCI Express configuration space");
    // Show what the LockBox buys: the table in memory and the copy the resume path restores over it.
    if (observer_->Table().source == TableSource::kLockBox) {
      const TableImage& image = observer_->Table();
      if (image.allocation != 0 && image.base >= kBootPagesBase && image.allocation <= kBootPagesSize &&
          image.base - kBootPagesBase <= kBootPagesSize - image.allocation && address >= image.base &&
          address - image.base < image.allocation) {
        const uint8_t* memory = Phys<const uint8_t>(image.base);
        size_t differ = 0;
        for (size_t i = 0; i < image.bytes.size(); ++i) differ += memory[i] != image.bytes[i];
        done.notes.push_back(fmt::format("the table in reserved memory now differs from its LockBox copy in {} of the "
                                         "{} bytes in use; the resume path restores the copy over it before it runs",
                                         differ, image.bytes.size()));
      }
    }
  }

  void Play(const ExpectRestoredStep&, StepReport& done) {
    scope_.reach = StepScope::Reach::kNothing;
    ExpectRestored(cycle_, platform_->Pci(), done);
  }
  void Play(const ExpectRecordedStep& expect, StepReport& done) {
    scope_.reach = StepScope::Reach::kNothing;
    ExpectRecorded(expect, cycle_, done);
  }
  void Play(const ExpectBackStep& expect, StepReport& done) {
    scope_.reach = StepScope::Reach::kNothing;
    ExpectBack(expect, cycle_, platform_->Pci(), done);
  }
  void Play(const ExpectRegisterStep& expect, StepReport& done) {
    scope_.reach = StepScope::Reach::kNothing;
    ExpectRegister(expect, platform_->Pci(), done);
  }
  void Play(const ExpectResumeStep& expect, StepReport& done) {
    scope_.reach = StepScope::Reach::kNothing;
    ExpectResume(expect, cycle_, done);
  }

  // The table as --table-out would write it now: what the last observation read.
  void Play(const ExpectRecordsStep& expect, StepReport& done) {
    done.kind = "expect";
    scope_.reach = StepScope::Reach::kNothing;
    done.title = fmt::format("expect {} record{}", expect.records, expect.records == 1 ? "" : "s");
    const TableImage& image = observer_->Table();
    size_t count = 0;
    std::string where = fmt::format("the table ({})", TableSourceName(image.source));
    if (!image.bytes.empty()) {
      const BootScriptDecodeResult& decoded = observer_->Decoded();
      count = decoded.table.records.size();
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
  CycleState cycle_;
  std::optional<PendingRequest> pending_request_;
};

}  // namespace

std::string CommandLocationText(const CommandLocation& location) {
  if (location == kAbsentLocation) return "absent";
  // Only a location within the bus limits is printed in the usual form. Device 0x21 is above 0x1f,
  // so [0x03, 0x21, 0x09] falls through and its raw bytes are shown.
  if (location[1] <= kPciMaxDevice && location[2] <= kPciMaxFunction && !Absent(location)) {
    return PciLocation{location[0], location[1], location[2]}.ToString();
  }
  std::string text = fmt::format("[{:02x}, {:02x}, {:02x}]", location[0], location[1], location[2]);
  if (Absent(location)) text += " (absent)";
  return text;
}

// Each call has its own Runner, so no state passes from one run to the next. The listener may be
// null: Run tests it before each call.
RunReport RunScenario(const Scenario& scenario, const RunOptions& options, RunListener* listener) {
  return Runner(scenario, options, listener).Run();
}

}  // namespace s3sim::tool
