// SPDX-License-Identifier: BSD-2-Clause
#include "sim/probe/WindowAccesses.h"

#include <sys/mman.h>

#include <stdexcept>

#include "sim/memory/PhysicalMemory.h"
#include "sim/probe/AccessBytes.h"
#include "sim/probe/AccessTrap.h"

namespace s3sim {

struct WindowWatch::State {
  AccessTrap trap;
  bool details_kept = false;
};

// The record of details (about a megabyte) is made at the first Begin: a platform that never checks its
// configuration accesses (the fuzz harnesses build one per input) never makes it.
WindowWatch::WindowWatch() : state_(std::make_unique<State>()) {
  state_->trap.Watch(kPciExpressBase, kPciExpressSize, PROT_READ);
}

WindowWatch::~WindowWatch() { state_->trap.Disarm(); }

bool WindowWatch::Begin() {
  if (!state_->details_kept && !state_->trap.Armed()) {
    state_->trap.KeepDetails(true);
    state_->details_kept = true;
  }
  try {
    state_->trap.Arm();
  } catch (const std::logic_error&) {
    return false;  // another trap is armed
  }
  return true;
}

bool WindowWatch::Watching() const { return state_->trap.Armed(); }

std::vector<WindowWatch::Seen> WindowWatch::End() {
  if (!state_->trap.Armed()) return {};
  state_->trap.Disarm();
  return WindowAccessesOf(state_->trap.Details(), state_->trap.Count());
}

std::vector<WindowWatch::Seen> WindowAccessesOf(std::span<const AccessTrap::Detail> details, size_t count) {
  std::vector<WindowWatch::Seen> seen;
  for (const AccessTrap::Detail& detail : details) {
    if (!PciConfigSpace::InWindow(detail.fault_address, 1)) continue;  // another watched range
    // A plain move the trap decoded as it ran, one configuration cycle: nothing to say of it, and no
    // second decode to make. Anything else is decoded in full, for its operands or for the message.
    const AccessTrap::DecodedAccess& decoded = detail.decoded;
    if (decoded.width != 0 && PciConfigSpace::InWindow(decoded.address, decoded.width) &&
        !CheckConfigAccess({decoded.address, decoded.width, decoded.write})) {
      continue;
    }
    const AccessBytes bytes = DecodeAccessBytes(detail);
    if (bytes.error) {
      seen.push_back({{detail.fault_address, 0, detail.write}, bytes.instruction, *bytes.error});
      continue;
    }
    for (const TouchedBytes& operand : bytes.operands) {
      // The other operand of a copy lies elsewhere; only what the instruction did in the window counts.
      if (!PciConfigSpace::InWindow(operand.address, 1)) continue;
      if (operand.read) seen.push_back({{operand.address, static_cast<unsigned>(operand.length), false}, bytes.instruction, {}});
      if (operand.write) seen.push_back({{operand.address, static_cast<unsigned>(operand.length), true}, bytes.instruction, {}});
    }
  }
  if (count > AccessTrap::kMaxRecorded) {
    seen.push_back({{kPciExpressBase, 0, false}, {},
                    "more window accesses than the trap keeps: those past the first " +
                        std::to_string(AccessTrap::kMaxRecorded) + " were not judged"});
  }
  return seen;
}

}  // namespace s3sim
