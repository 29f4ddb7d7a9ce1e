// SPDX-License-Identifier: BSD-2-Clause
// SMRAM held open for the platform's own readers.
#include "sim/s3/MachineView.h"

#include "sim/memory/SmramGate.h"

namespace s3sim {

SmramDebugView::SmramDebugView() : gate_(SmramGate::Current()) {
  if (gate_ != nullptr) gate_->Hold();
}
SmramDebugView::SmramDebugView(const MachineView& machine) : gate_(&machine.Gate()) { gate_->Hold(); }
SmramDebugView::~SmramDebugView() {
  if (gate_ != nullptr) gate_->Release();
}

}  // namespace s3sim
