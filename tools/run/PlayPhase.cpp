// Playing a phase event, the S3 suspend and the resume among them, and what the resume brought back.
#include "tools/run/Runner.h"

namespace s3sim::tool {

// The observer still holds what stood before the step while the step plays.
void Runner::Play(const PhaseStep& phase, StepReport& done) {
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

void Runner::WarnAboutRestore(const RestoreReport& restore, StepReport& done) {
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

}  // namespace s3sim::tool
