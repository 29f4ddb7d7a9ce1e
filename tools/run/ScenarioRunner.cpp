// SPDX-License-Identifier: BSD-2-Clause
// Running a scenario: the platform built from its devices and guard, every step played in order (the
// files tools/run/Play*.cpp play each kind), and what each step changed, noted after it.
#include "tools/run/ScenarioRunner.h"

#include "tools/run/Runner.h"

namespace s3sim::tool {

namespace {

// The fields of the private data that differ, "SmmLocked 0 -> 1, InSmm 0 -> 1".
std::string PrivateDataChanges(const ScriptTablePrivateData& before, const ScriptTablePrivateData& after) {
  std::string text;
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

}  // namespace

RunReport Runner::Run() {
  if (BuildPlatform()) {
    if (listener_) listener_->OnStart(report_);
    observer_.emplace(*platform_);
    for (const Step& step : scenario_.steps) {
      StepReport& done = report_.steps.emplace_back(RunStep(step));
      if (step.implicit && scenario_.no_steps) {
        done.warnings.push_back("the scenario's \"steps\" is empty: the driver is loaded and nothing is checked");
      }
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

bool Runner::BuildPlatform() {
  PlatformOptions options;
  options.guard = scenario_.guard;
  options.pcd = scenario_.pcd;
  options.smm_access = scenario_.smm_access;
  try {
    platform_ = std::make_unique<Platform>(options);
    platform_->EnableSmiCounters(true);
    for (size_t i = 0; i < scenario_.devices.size(); ++i) {
      const DeviceSpec& device = scenario_.devices[i];
      const std::string name = fmt::format("devices[{}] ({} {})", i, device.at.ToString(), PciDeviceKindName(device.kind));
      PciHardwareModel fitted = BuildPciFunctionModel(device.kind, device.config, device.tuning);
      if (!device.config.empty()) {
        std::string from = fmt::format("{}: 0x000-0x{:03X} from {}", name, device.config.size() - 1, device.config_from);
        if (device.config.size() < kPciConfigSize) {
          from += fmt::format(", 0x{:03X}-0xFFF the model's reset values", device.config.size());
        }
        report_.setup_notes.push_back(std::move(from));
      }
      for (const std::string& note : fitted.notes) report_.setup_notes.push_back(fmt::format("{}: {}", name, note));
      platform_->Pci().Attach(device.at, std::move(fitted.model), device.config);
      // Every byte the source gives is compared over a cycle, whether or not the model names its register, and
      // so is every register the scenario tunes.
      if (!device.config.empty()) {
        set_ranges_[device.at].push_back({0, static_cast<uint32_t>(device.config.size())});
      }
      for (const PciRegisterTuning& tuned : device.tuning) set_ranges_[device.at].push_back({tuned.offset, tuned.bytes});
      for (const RegisterSetting& reg : device.registers) {
        platform_->Pci().Write(device.at, reg.offset, reg.bytes, reg.value);
        set_ranges_[device.at].push_back({reg.offset, reg.bytes});
        uint64_t reads = platform_->Pci().Read(device.at, reg.offset, reg.bytes);
        if (reads != reg.value) {
          report_.setup_notes.push_back(fmt::format(
              "{}: {} (0x{:02X}, {}-bit) written 0x{:0{}X} reads back 0x{:0{}X}: bits 0x{:X} are read-only or "
              "write-one-to-clear in the model (a \"writable\" for the register changes that)",
              name, PciRegisterNameAt(device.kind, reg.offset), reg.offset, reg.bytes * 8, reg.value, reg.bytes * 2,
              reads, reg.bytes * 2, reads ^ reg.value));
        }
      }
    }
  } catch (const std::exception& error) {
    report_.error = fmt::format("{}: cannot build the platform: {}", scenario_.file, error.what());
    return false;
  }
  return true;
}

StepReport Runner::RunStep(const Step& step) {
  StepReport done;
  done.index = step.index;
  done.implicit = step.implicit;
  done.action = step.action;
  done.kind = StepKindOf(step.action);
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
  } else if (!done.error && (IsExpectation(done.kind) || done.expected_status)) {
    ++report_.held_expectations;
  }
  if (done.error) {
    std::string where = step.implicit ? std::string("the driver load before the first step")
                                      : fmt::format("steps[{}] ({})", step.index, StepKindName(done.kind));
    done.error = fmt::format("{}: {}: {}", scenario_.file, where, *done.error);
  }
  return done;
}

// Records, LockBox entries and private data: what the step changed.
void Runner::Compare(ObservedChange change, const PrivateDataBefore& before, StepReport& done) {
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
    } else if (done.kind == StepKind::kPhase) {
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
void Runner::NoteTableFill(const PrivateDataBefore& before, StepReport& done) {
  const std::optional<ScriptTablePrivateData> boot = observer_->BootData();
  const std::optional<ScriptTablePrivateData> smm = observer_->SmmData();
  const std::optional<ScriptTablePrivateData>& now = smm_ready_to_lock_seen_ && smm && smm->table_base ? smm : boot;
  if (now && now->table_base != 0) done.fill = TableFill{now->table_base, now->table_length, now->table_memory_page_number};
  const uint64_t base_before = before.boot ? before.boot->table_base : 0;
  const bool request = IsRequest(done.kind);
  if (request && boot && boot->table_base != 0 && boot->table_base != base_before) {
    done.move = TableMove{base_before, boot->table_base, before.boot ? before.boot->table_memory_page_number : 0u,
                          boot->table_memory_page_number};
  }
}

// The instance records go through now: the SMM one from SMM ready-to-lock on.
std::optional<ScriptTablePrivateData> Runner::CurrentInstance(const PrivateDataBefore& before) const {
  return smm_ready_to_lock_seen_ && before.smm ? before.smm : before.boot;
}

std::string CommandLocationText(const CommandLocation& location) {
  if (location == kAbsentLocation) return "absent";
  if (location[1] <= kPciMaxDevice && location[2] <= kPciMaxFunction && !Absent(location)) {
    return PciLocation{location[0], location[1], location[2]}.ToString();
  }
  std::string text = fmt::format("[{:02x}, {:02x}, {:02x}]", location[0], location[1], location[2]);
  if (Absent(location)) text += " (absent)";
  return text;
}

std::string BaselineText(size_t suspend_step, Baseline baseline) {
  switch (baseline) {
    case Baseline::kOnly: return fmt::format("against the suspend at [{}]", suspend_step);
    case Baseline::kLast: return fmt::format("against the last suspend, at [{}]", suspend_step);
    case Baseline::kFirst: return fmt::format("against the first suspend, at [{}]", suspend_step);
  }
  return {};
}

std::vector<RegisterVerdict> LostSinceFirst(const std::vector<RegisterVerdict>& lost_since_last,
                                            const DeviceRestoreReport* first) {
  if (first == nullptr) return {};
  std::vector<RegisterVerdict> lost = first->NotBack();
  std::erase_if(lost, [&](const RegisterVerdict& verdict) {
    return std::any_of(lost_since_last.begin(), lost_since_last.end(), [&](const RegisterVerdict& other) {
      return other.reg.offset == verdict.reg.offset && other.reg.width == verdict.reg.width &&
             other.reg.before == verdict.reg.before && other.reg.after == verdict.reg.after;
    });
  });
  return lost;
}

RunReport RunScenario(const Scenario& scenario, const RunOptions& options, RunListener* listener) {
  return Runner(scenario, options, listener).Run();
}

}  // namespace s3sim::tool
