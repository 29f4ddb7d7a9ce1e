// SPDX-License-Identifier: BSD-2-Clause
// The one way a reader outside the module finds the boot-script table and its copy: the two instances of
// the private data behind their build settings, and the table's record in the LockBox queue, each read by
// the published layouts (PublishedLayouts.h) only after checking that it lies in memory the platform maps
// for it. Everything here is module-published and may have been rewritten by the operating system, so a
// reader gets either bytes it may read or a sentence saying what it could not read and why, never a
// pointer into memory nobody checked.
//
//   where it must lie       what
//   reserved memory         the boot-time instance (323), the table at any TableBase
//   SMRAM                   the SMM instance (423), every LockBox copy (read under a SmramDebugView)
#ifndef SATA_S3_SIM_S3_TABLE_FINDER_H_
#define SATA_S3_SIM_S3_TABLE_FINDER_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "sim/s3/MachineView.h"
#include "sim/s3/PublishedLayouts.h"
#include "sim/s3/S3ResumePath.h"

namespace s3sim {

// [address, address + length) lies wholly in the boot-service page arena / in SMRAM (no wrap).
bool InReservedMemory(uint64_t address, uint64_t length);
bool InSmramRegion(uint64_t address, uint64_t length);

// The bytes at [address, address + length) when they lie wholly in reserved memory or in SMRAM, else an
// empty span. Bytes in SMRAM are read under a SmramDebugView the caller holds.
std::span<const uint8_t> PublishedBytes(uint64_t address, uint64_t length);

// One of the two boot-script instances, read at the address its build setting holds.
struct ScriptInstanceView {
  uint64_t address = 0;
  uint64_t table_base = 0;
  uint32_t table_length = 0;  // bytes in use, the terminate record not counted
  uint16_t pages = 0;
  bool in_smm = false;
  bool at_runtime = false;
  uint32_t boot_time_script_length = 0;
  bool smm_locked = false;
  bool back_from_s3 = false;

  uint64_t allocation() const { return uint64_t{pages} * 4096; }
};

// The private data behind a token as published, when the token is set and the 24 bytes lie where that
// instance belongs (the boot-time one in reserved memory, the SMM one in SMRAM). Otherwise nullopt, and
// `why` (when given) says why, or stays empty for a token still 0.
std::optional<ScriptTablePrivateData> ReadPrivateData(const MachineView& machine, UINTN token,
                                                      std::string* why = nullptr);
// The same, as a view. `smm` chooses the SMM instance (token 423) over the boot-time one (token 323).
std::optional<ScriptInstanceView> ReadScriptInstance(const MachineView& machine, bool smm);

// The table's record in the LockBox queue, if saved.
std::optional<LockBoxRecordView> FindTableLockBox(const MachineView& machine);

// Where the table stands: known to the private data (a TableBase), saved into the LockBox, both, neither.
enum class TableStanding { kNeither, kPrivateData, kLockBox, kBoth };
const char* TableStandingName(TableStanding standing);  // "neither", "private data", "LockBox record", "both"

struct TableWhereabouts {
  std::optional<ScriptInstanceView> boot;    // token 323
  std::optional<ScriptInstanceView> smm;     // token 423
  std::optional<LockBoxRecordView> lockbox;  // the table's LockBox record
  std::optional<std::string> queue_error;    // the LockBox queue could not be walked to its end

  // The instance every module's library records through: the SMM one once it locates a table, else the
  // boot-time one; nullptr when neither is readable.
  const ScriptInstanceView* Current() const;
  TableStanding Standing() const;
};
TableWhereabouts FindTable(const MachineView& machine);

// Why the table an instance names cannot be read over `length` bytes from its TableBase, or nullopt when
// it lies in reserved memory: "TableBase 0x40000000 of the boot-time private data does not lie in reserved
// memory". `which` names the instance ("boot-time", "SMM").
std::optional<std::string> TableUnreadable(const ScriptInstanceView& instance, uint64_t length, const char* which);

// The header's TableLength of the table or copy at `base`, when its 13 bytes lie in reserved memory or
// SMRAM (under the caller's SmramDebugView).
std::optional<uint32_t> ReadHeaderTableLength(uint64_t base);

}  // namespace s3sim

#endif  // SATA_S3_SIM_S3_TABLE_FINDER_H_
