// SPDX-License-Identifier: BSD-2-Clause
// Watches the PCI Express window while module code runs, so that the platform can judge every
// configuration access as a machine would (CheckConfigAccess, sim/pci/PciConfigSpace.h): the window is
// trapped (sim/probe/AccessTrap.h) and each access the processor made is decoded to the bytes it touched
// (sim/probe/AccessBytes.h), whatever instruction made it.
//
// Only one access trap can be armed at a time: while another is (a test's own), the watch stands aside
// and the accesses of that call go unseen. The per-SMI counters' trap, which stays armed over the window
// while the platform counts, is read instead (WindowAccessesOf).
#ifndef SATA_S3_SIM_PROBE_WINDOW_ACCESSES_H_
#define SATA_S3_SIM_PROBE_WINDOW_ACCESSES_H_

#include <memory>
#include <string>
#include <vector>

#include "sim/pci/PciConfigSpace.h"
#include "sim/probe/AccessTrap.h"

namespace s3sim {

class WindowWatch {
 public:
  WindowWatch();
  ~WindowWatch();
  WindowWatch(const WindowWatch&) = delete;
  WindowWatch& operator=(const WindowWatch&) = delete;

  // Arms the trap over the window; false, watching nothing, when another trap is armed.
  bool Begin();
  bool Watching() const;
  // Disarms and hands back, in order, what each trapped access did to the window: its configuration
  // accesses (one per memory operand in the window) and, for an access that could not be decoded, the
  // reason. Nothing when the watch was not armed.
  struct Seen {
    ConfigAccess access;
    std::string instruction;  // its disassembly
    std::string error;        // set when the access cannot be accounted for
  };
  std::vector<Seen> End();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// What the accesses a trap recorded did to the window (those that first touched it; `count` is the
// trap's Count, which says when it recorded fewer than it counted), as End hands them back. A plain move
// the trap decoded as it ran that is one configuration cycle is left out: there is nothing to judge.
std::vector<WindowWatch::Seen> WindowAccessesOf(std::span<const AccessTrap::Detail> details, size_t count);

}  // namespace s3sim

#endif  // SATA_S3_SIM_PROBE_WINDOW_ACCESSES_H_
