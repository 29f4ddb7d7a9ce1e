// SPDX-License-Identifier: BSD-2-Clause
// What s3sim keeps of the platform between steps -- the boot-script table as --table-out would write it and
// its records, the LockBox entries with their SMRAM copies, the two boot-script private data -- and what a
// step changed in it. Only what the step can have touched is read again, so that a step costs what it
// changed, not what the table already holds:
//
//   step                     table (bytes past the header)               LockBox copies
//   request (an SMI)         from the end of its records on; once the    the bytes the SMI stored into (the
//                            table is read from its LockBox copy, from   platform's SMI counter traps every
//                            the first byte the SMI stored into it       store into a copy)
//   operating-system write   from the first byte written                 none (they lie in SMRAM)
//   expectation              nothing runs: nothing                       nothing
//   anything else            all of it, against the bytes kept           all of them, against the bytes kept
//
// The header, the private data and the LockBox queue's entries are read at every step (a few dozen bytes).
// The whole table is compared as well whenever it moved (a boot-time table grows into a new allocation),
// changed where it is read from, or an SMI's stores into its copy could not all be followed. What this
// cannot see: a request that rewrites an earlier record of the boot-time table in reserved memory (before
// DXE SMM ready-to-lock, when nothing traps the table); the library only ever appends there.
#ifndef SATA_S3_TOOLS_STEP_OBSERVER_H_
#define SATA_S3_TOOLS_STEP_OBSERVER_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "sim/s3/BootScriptReader.h"
#include "sim/Platform.h"
#include "tools/run/RunReport.h"
#include "tools/run/TableImage.h"

namespace s3sim::tool {

// What a step may have touched.
struct StepScope {
  enum class Reach { kNothing, kRequest, kOsWrite, kAnything };
  Reach reach = Reach::kAnything;
  // kOsWrite: the bytes written.
  uint64_t written_address = 0;
  uint64_t written_length = 0;
  // kRequest: where the SMI stored into the LockBox copies (nullptr: not known).
  const SmiCopyWrites* copy_writes = nullptr;
};

// The first record since an S3 resume rewound the table to its boot-time script.
struct TableRewind {
  uint64_t boot_time_script_length = 0;
  size_t records_kept = 0;  // records of the table before the step that lay within that script
};

struct ObservedChange {
  size_t records_dropped = 0;                   // records the table held before that it holds no more
  std::vector<BootScriptRecord> records_added;  // records it holds now that it did not before
  std::optional<TableRewind> rewind;
  std::vector<LockBoxChange> lockbox_changes;   // in queue order
};

class StepObserver {
 public:
  // Takes the first observation, reading everything.
  explicit StepObserver(const Platform& platform);

  // Observes the platform again after a step and says what changed since the last observation.
  ObservedChange Update(const StepScope& scope);

  // The last observation: what DecodeTableBytes(ReadTableImage()) and the private data gave then.
  const TableImage& Table() const { return table_; }
  const BootScriptDecodeResult& Decoded() const { return decoded_; }
  const std::vector<BootScriptRecord>& Records() const { return decoded_.table.records; }
  const std::optional<ScriptTablePrivateData>& BootData() const { return boot_data_; }
  const std::optional<ScriptTablePrivateData>& SmmData() const { return smm_data_; }

 private:
  // A LockBox entry and the bytes of its SMRAM copy as last seen (empty for a copy not compared).
  struct LockBoxState {
    LockBoxRecordView view;
    std::vector<uint8_t> copy;
  };

  void UpdateTable(const StepScope& scope, const std::optional<ScriptTablePrivateData>& smm_before,
                   ObservedChange& change);
  // Bytes of the kept image, from its start, that the step cannot have changed.
  uint64_t UnchangedBytes(const StepScope& scope, const TableLocation& now) const;
  void UpdateLockBoxes(const StepScope& scope, ObservedChange& change);

  const Platform& platform_;
  TableImage table_;
  uint64_t table_at_ = 0;  // where the image's bytes were read from
  BootScriptDecodeResult decoded_;
  std::vector<LockBoxState> lockboxes_;
  std::optional<ScriptTablePrivateData> boot_data_;
  std::optional<ScriptTablePrivateData> smm_data_;
};

}  // namespace s3sim::tool

#endif  // SATA_S3_TOOLS_STEP_OBSERVER_H_
