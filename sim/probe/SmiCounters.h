// SPDX-License-Identifier: BSD-2-Clause
// Counters the platform keeps per SMI, so that a trace shows how much work a request did against the
// work it cannot avoid: reads through the PCI Express window, boot-script records made, LockBox updates
// and the bytes they copied into SMRAM. An "AHCI" request after SMM ready-to-lock should show 9 reads, 9
// records, 18 updates (two per record, never a copy of the table) and 256 bytes (each record with the
// terminate record behind it, 193 + 9 * 3, and the header's 4-byte length for each).
//
// How each is counted:
//   window reads     every load that touches the window, trapped (sim/probe/AccessTrap.h): the window is PROT_NONE
//                    while the SMI runs and each faulting instruction is stepped and counted.
//   records          the records the shared table holds after the SMI that it did not hold before (the
//                    table is found through the private data, PCD 423 or 323, sim/s3/TableFinder.h, and
//                    read by its published layout from where it stood for its next record when the SMI
//                    began; a TableBase outside reserved memory is named, not read).
//   LockBox updates  the SMRAM copies of the LockBox records that exist when the SMI begins are trapped the
//                    same way; each store's width is read from its encoding (sim/probe/AccessBytes.h). An
//                    update is a run of stores into one copy, each touching the range the run has
//                    covered so far (adjacent to it in either direction, or overlapping it) and changing
//                    none of the bytes it shares with it: one CopyMem of a range, whether it is made of
//                    byte stores or of wide stores that overlap (which write the shared bytes again with
//                    the same values). A store that changes a byte the run already wrote begins a new
//                    update (a record copied over the terminate record the last copy ended with). Two
//                    updates of adjacent ranges made one right after the other, or an update that only
//                    repeats the bytes of the one before, would count as one; the store makes neither.
//   SMRAM bytes      the bytes each update covered, each counted once however many stores wrote it.
// A copy made by a LockBox created during the SMI is not seen (no request creates one). Counting costs a
// signal per trapped access, so it is off unless asked for (Platform::EnableSmiCounters). The trap is
// armed over the window once, at the first counted SMI, and stays so while the platform counts (between
// SMIs it counts nothing, and the platform reads its functions through the device models, not the
// window); the LockBox copies are watched for one SMI at a time.
#ifndef SATA_S3_SIM_S3_SMI_COUNTERS_H_
#define SATA_S3_SIM_S3_SMI_COUNTERS_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sim/probe/AccessTrap.h"

namespace s3sim {

class MachineView;

struct SmiCounts {
  uint64_t window_reads = 0;
  uint64_t records = 0;
  uint64_t lockbox_updates = 0;
  uint64_t smram_bytes = 0;
  // Stores into a LockBox copy whose width could not be read: smram_bytes is then a lower bound.
  uint64_t unknown_stores = 0;
  // More stores than the counter keeps (a copy of a whole table, byte by byte, would take ~57 000):
  // lockbox_updates and smram_bytes cover the first ones only.
  bool truncated = false;
  // Why nothing could be counted (another access trap armed, a page that could not be protected).
  std::optional<std::string> error;
  // Why the records could not be counted: the private data place the table where nothing may be read
  // (an operating system rewrote TableBase). `records` is then 0.
  std::optional<std::string> unread;

  bool exact() const { return !error && !unread && unknown_stores == 0 && !truncated; }
  bool operator==(const SmiCounts&) const = default;
};

// Where an SMI stored into the LockBox copies, for a reader that keeps its own copy of them and reads back
// only what was written. `complete` is false when a store may have escaped the list (one of unknown width,
// more stores than the counter keeps, or nothing counted): such a reader must then compare every byte.
struct SmiCopyWrites {
  struct Range {
    uint64_t address = 0;
    uint64_t length = 0;
  };
  std::vector<Range> ranges;  // in store order
  bool complete = false;
};

// "9 window reads, 9 records, 18 LockBox updates, 256 bytes copied into SMRAM", with what makes a figure a
// lower bound, or "not counted: <why>".
std::string FormatSmiCounts(const SmiCounts& counts);

// What the counters keep from one SMI to the next: the trap, armed over the window from the first counted
// SMI until this is destroyed (the platform holds one while it counts, and drops it before its window
// goes), and the room for the stores of one SMI. The trap's record of details (about 1 MB) and that room
// outlive it: the next one made in the process takes them over, disarmed, watching nothing and holding no
// access of the last one (a harness that builds a platform per input makes them once).
class SmiCountingTrap {
 public:
  SmiCountingTrap();
  ~SmiCountingTrap();
  SmiCountingTrap(const SmiCountingTrap&) = delete;
  SmiCountingTrap& operator=(const SmiCountingTrap&) = delete;

  // The trap also keeps each access's detail, so that the platform can judge the window accesses of
  // module code while it is armed (a phase event between SMIs records from Record to Pause; a counted
  // SMI records anyway). Recording clears what an earlier one kept.
  bool Armed() const;
  bool Recording() const;
  void Record();
  void Pause();
  std::span<const AccessTrap::Detail> Details() const;
  size_t Count() const;

 private:
  friend class SmiCounter;
  struct State;
  static std::unique_ptr<State>& Spare();
  std::unique_ptr<State> state_;
};

// Counts one SMI: constructed just before the SMI (it takes the table and the LockBox copies as they are
// and watches the copies), finished just after. Never throws: a trap that cannot be armed is reported in
// SmiCounts::error.
class SmiCounter {
 public:
  SmiCounter(const MachineView& platform, SmiCountingTrap& trap);
  ~SmiCounter();
  SmiCounter(const SmiCounter&) = delete;
  SmiCounter& operator=(const SmiCounter&) = delete;

  // Disarms and counts; call once. `writes`, when given, receives where the stores into the copies went.
  SmiCounts Finish(SmiCopyWrites* writes = nullptr);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace s3sim

#endif  // SATA_S3_SIM_S3_SMI_COUNTERS_H_
