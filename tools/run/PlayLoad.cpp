// SPDX-License-Identifier: BSD-2-Clause
// Playing a load step: a copy of the driver loaded, and what its load means for the run.
#include "tools/run/Runner.h"

namespace s3sim::tool {

void Runner::Play(const LoadStep& load, StepReport& done) {
  // Must be read before loads_ goes up below. It is true for every load after the first, not just
  // the second.
  const bool second = loads_ > 0;
  // A given path wins over the image kind; the fixed names serve only when there is none.
  const std::string image = !report_.image_path.empty()        ? report_.image_path
                            : report_.image == ImageKind::kEfi ? "SataS3Save.efi"
                                                               : "host module";
  // An implicit load is described as such even if it were not the first, since that test comes
  // first.
  done.title = fmt::format("load driver ({}){}", image,
                           done.implicit ? ", before the steps" : second ? ", another copy" : "");
  done.expected_status = load.expect_status;
  // An image given by path is loaded as an EFI image whatever report_.image says.
  EFI_STATUS status = report_.image_path.empty() ? platform_->LoadModule(report_.image)
                                                 : platform_->LoadModuleFile(ImageKind::kEfi, report_.image_path);
  // Counted whatever the status, so a load after a failed one is still treated as another copy.
  ++loads_;
  // CopyName looks this list up by a copy's index among the loads, so each load appends one entry,
  // in order. An implicit load has no place among the scenario's steps and gets words instead of
  // an index.
  cycle_.load_steps.push_back(done.implicit ? "the load before the steps" : fmt::format("steps[{}]", done.index));
  done.status = status;
  // The check for an empty list guards back(), which is undefined on an empty vector.
  if (!platform_->Modules().empty()) done.notes.push_back(platform_->Modules().back().description);
  // With the PCD protocol the copies share one table, so this is only a note; without it, records
  // can be left out of the resume, so the other branch warns.
  if (second && scenario_.pcd) {
    done.notes.push_back("a second copy of the driver, with its own globals; it shares the build settings, the SMM "
                         "configuration table, the boot-script table and the LockBox queue with the first");
  } else if (second) {
    done.warnings.push_back("a second copy of the driver without the PCD protocol: it keeps a boot-script table of "
                            "its own, but every copy saves its table under one LockBox GUID, so only the first "
                            "table saved reaches the resume path; the other copies' records after the lock are "
                            "refused with EFI_NOT_FOUND");
  }
  // Looks at the last module in the list, the same one described above, and is checked for first
  // and later loads alike.
  if (!platform_->Modules().empty() && !platform_->Modules().back().smram_map) {
    done.warnings.push_back(fmt::format(
        "this copy of the driver has no SMRAM map ({}): it cannot tell SMRAM from reserved memory, so it writes "
        "no boot-script table; its records before the lock are refused with EFI_OUT_OF_RESOURCES and no lock "
        "saves a table it would have made",
        scenario_.smm_access ? "its snapshot of the map could not be taken at load"
                             : "the platform has no SMM access protocol"));
  }
  // Any expected status in the step silences this warning, even one that differs from the result;
  // the expectation was stored in the report above.
  if (IsError(status) && !load.expect_status) {
    done.warnings.push_back(fmt::format("the driver's entry failed with {}: its tear-down chain ran and it "
                                        "registered no handler",
                                        FormatStatus(status)));
  }
  // Has to stay after the load, or the first copy would find the guard. The flag limits the
  // installation to one: copies loaded later start with the guard already present, and this note
  // is not repeated for them.
  if (scenario_.guard.policy == GuardPolicy::kLate && !late_guard_installed_) {
    platform_->InstallLateGuard();
    late_guard_installed_ = true;
    done.notes.push_back("buffer guard installed now, after the driver loaded: this copy looked for it at load "
                         "and will never use it");
  }
}

}  // namespace s3sim::tool
