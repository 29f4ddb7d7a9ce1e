// SPDX-License-Identifier: BSD-2-Clause
// What the checks and readers outside the module see of a running machine: its build settings, where
// SMRAM lies, the LockBox queue as the resume path reads it, and the gate that closes SMRAM to code outside
// SMM. The Platform is one; the table-agreement check, the per-SMI counters and the capture model read a
// machine through this and nothing else.
#ifndef SATA_S3_SIM_S3_MACHINE_VIEW_H_
#define SATA_S3_SIM_S3_MACHINE_VIEW_H_

#include <cstdint>

#include "Uefi.h"
#include "sim/s3/S3ResumePath.h"

namespace s3sim {

class SmramGate;

class MachineView {
 public:
  // The dynamic build setting of a token (PCD database), 0 until a module sets it.
  virtual uint64_t PcdGet(UINTN token) const = 0;
  virtual bool InsideSmram(uint64_t address, uint64_t length) const = 0;
  virtual bool OutsideSmram(uint64_t address, uint64_t length) const = 0;
  // The LockBox queue, read by its published layout.
  virtual ResumeReport ReadLockBoxes() const = 0;
  virtual SmramGate& Gate() const = 0;

 protected:
  ~MachineView() = default;
};

// SMRAM opened to the platform's own readers outside SMM for as long as the view lives: the resume path,
// the trace and its counters, checks and tests that look at LockBox copies or SMM data. Views nest.
// Without one, an access to SMRAM from outside SMM after SMM ready-to-lock is a platform violation, as
// it would be on a machine. Keep a view to the reads it is for: while one is open, module code that runs
// outside SMM reaches SMRAM unnoticed.
//
// SMRAM sits at a fixed address and one platform exists at a time, so a reader that has only addresses
// (a test helper) may open the view of whichever platform exists; with none, the view does nothing.
class SmramDebugView {
 public:
  SmramDebugView();
  explicit SmramDebugView(const MachineView& machine);
  ~SmramDebugView();
  SmramDebugView(const SmramDebugView&) = delete;
  SmramDebugView& operator=(const SmramDebugView&) = delete;

 private:
  SmramGate* gate_;
};

}  // namespace s3sim

#endif  // SATA_S3_SIM_S3_MACHINE_VIEW_H_
