// SPDX-License-Identifier: BSD-2-Clause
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
      WarnAboutUnsavedCopies(done);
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
      cycle_.suspend = SuspendState{done.index, TakePciSnapshot(platform.Pci(), set_ranges_), observer_->Records(),
                                    observer_->Table().source, cycle_.table_writes, UnsavedCopyTables(platform)};
      if (!cycle_.first_suspend) cycle_.first_suspend = cycle_.suspend;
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
        // The records no resume replays, of copies whose table the LockBox never held, count as recorded.
        std::vector<BootScriptRecord> recorded = done.resume->replayed.Records();
        for (const CopyTable& copy : cycle_.suspend->unsaved_copies) {
          recorded.insert(recorded.end(), copy.records.begin(), copy.records.end());
          if (!copy.records.empty()) {
            done.warnings.push_back(fmt::format("{}: its {} records were not replayed, since its boot-script table "
                                                "is not the one in the LockBox",
                                                CopyName(copy.copy, cycle_.load_steps), copy.records.size()));
          }
        }
        done.restore = CompareRestore(cycle_.suspend->snapshot, platform.Pci(), recorded);
        done.restore_suspend_step = cycle_.suspend->step;
        if (cycle_.first_suspend->step != cycle_.suspend->step) {
          done.restore_first = CompareRestore(cycle_.first_suspend->snapshot, platform.Pci(), recorded);
          done.first_suspend_step = cycle_.first_suspend->step;
        }
        report_.last_restore = done.restore;
        report_.last_restore_suspend_step = done.restore_suspend_step;
        report_.last_restore_first = done.restore_first;
        report_.first_suspend_step = done.first_suspend_step;
        WarnAboutRestore(done);
      }
      break;
    case PhaseEvent::kEndOfS3Resume:
      platform.EndOfS3Resume();
      break;
  }
}

// A lock saves one table, under the GUID every copy of the driver saves to: a copy that keeps a table of its
// own (without the PCD protocol) and whose table is not that one is named once, at the lock that left it out.
void Runner::WarnAboutUnsavedCopies(StepReport& done) {
  for (const CopyTable& copy : UnsavedCopyTables(*platform_)) {
    if (!unsaved_copies_named_.insert(copy.copy).second) continue;
    done.warnings.push_back(fmt::format("{}: its boot-script table ({} record{} at 0x{:X}) was not saved into the "
                                        "LockBox at this lock, which holds one table for every copy, so no resume "
                                        "will replay {}{}",
                                        CopyName(copy.copy, cycle_.load_steps), copy.records.size(),
                                        copy.records.size() == 1 ? "" : "s", copy.base,
                                        copy.records.size() == 1 ? "it" : "them",
                                        copy.note.empty() ? "" : " (" + copy.note + ")"));
  }
}

// One warning per device that is not back, naming every register that did not come back: against the last
// suspend, and against the first where that finds registers the last one does not.
void Runner::WarnAboutRestore(StepReport& done) {
  for (const DeviceRestoreReport& device : done.restore->devices) {
    const std::string name = fmt::format("{} {}", device.location.ToString(), PciDeviceKindName(device.kind));
    const std::vector<RegisterVerdict> lost = device.NotBack();
    if (!lost.empty()) {
      const Baseline baseline = done.restore_first ? Baseline::kLast : Baseline::kOnly;
      done.warnings.push_back(fmt::format("{}: NOT BACK {}: {}{}", name, BaselineText(*done.restore_suspend_step, baseline),
                                          device.recorded.empty() ? "no register of this function was replayed; " : "",
                                          RegisterVerdictsText(lost)));
    }
    if (!done.restore_first) continue;
    const std::vector<RegisterVerdict> since_first = LostSinceFirst(lost, done.restore_first->Find(device.location));
    if (!since_first.empty()) {
      done.warnings.push_back(fmt::format("{}: NOT BACK {}: {}", name, BaselineText(*done.first_suspend_step, Baseline::kFirst),
                                          RegisterVerdictsText(since_first)));
    }
  }
  for (const PciLocation& at : done.restore->unknown_targets) {
    done.notes.push_back(fmt::format("the replay wrote to {}, where no function was present before suspend",
                                     at.ToString()));
  }
}

}  // namespace s3sim::tool
