// SPDX-License-Identifier: BSD-2-Clause
// The conforming floor of an "AHCI" request after SMM ready-to-lock: what the request must do and nothing
// more, as straight-line code on a platform built as the request's is, so that the request's time can be
// given as a multiple of it. Two floors, the complete one (Run) and the minimal one (RunMinimal), which
// leaves out work every request must do and so overstates the gap; both are measured. One run of the
// minimal floor is
//
//   the SMI           the SMM core's dispatch to the driver's handler, the buffer guard's check of the
//                     message and the handler's look at the command word (a word it does not know, so it
//                     stops there);
//   nine reads        each register of the request once through the PCI Express window, at its width,
//                     at an address worked out before the runs;
//   nine records      each record with the terminate record behind it, and the header's TableLength,
//                     stored into the platform's table and into the table's LockBox copy in SMRAM, at the
//                     offset the table has reached, after a check that the record fits the allocation;
//   eighteen lookups  two per record, one for each update of the copy: a fresh scan of the SMM
//                     configuration table for the LockBox context and a walk of the queue from its head to
//                     the table's record, the first one, comparing GUIDs; each update is stored where its
//                     own lookup found the copy, and nothing is cached.
//
// The complete floor does all of that and, as a request must:
//
//   the command       reads the command's two locations and its save type from the message (after the
//                     SMI, from the same buffer), checks each location for the absent-function bytes
//                     and, for a PCI-configuration save, for a device or function no bus can have;
//   the window        reads the window's base at every access and adds the register's offset, worked out
//                     from the locations it read;
//   the instance      reads the SMM boot-script instance (its table, bytes in use, allocation and flags:
//                     in SMM, locked, back from S3) for every record, checks the table's LockBox record is
//                     this table's (its buffer and length), and stores the new length into it;
//   the updates       checks each of the two updates' arguments (GUID, buffer, length) and bounds (offset
//                     and length within the record) before it stores.
//
// The records go where a request's would: into the table and its copy on the platform, at the end of
// what the table holds, advancing by 193 bytes a run into lines no earlier run stored into, so that a
// run of the floor after as many runs as a request's benchmark has made leaves the table and the copy
// byte for byte as that many requests would (RecordedBytes). The minimal floor keeps its place in its own
// counter; the complete floor keeps it in the instance, as the library does.
#ifndef SATA_S3_BENCH_CONFORMING_FLOOR_H_
#define SATA_S3_BENCH_CONFORMING_FLOOR_H_

#include <array>
#include <cstdint>
#include <vector>

#include "bench/BenchSupport.h"
#include "sim/s3/S3ResumePath.h"

namespace s3bench {

class ConformingFloor {
 public:
  // The platform must be past SMM ready-to-lock with the driver loaded and its table saved in the
  // LockBox; throws std::runtime_error when the lookups cannot find the table's LockBox record.
  explicit ConformingFloor(s3sim::Platform& platform);
  // Throws std::length_error, before it stores anything, when a record would not fit the allocation, and
  // std::runtime_error when a check a request makes fails.
  void Run();
  void RunMinimal();

 private:
  const s3sim::LockBoxRecordLayout* FindTableRecord() const;
  // The LockBox update's checks on the record its lookup found: its arguments, then the bytes within the
  // record; where in the copy to store.
  [[gnu::always_inline]] static uint8_t* CheckedUpdate(const s3sim::LockBoxRecordLayout* record, const EFI_GUID* guid, uint64_t offset,
                                const void* buffer, uint64_t length);

  const EFI_SMM_SYSTEM_TABLE2* smst_;
  PlacedMessage message_;
  std::array<uint64_t, kAhciRequestRecords> window_{};  // each register's address in the window
  uint8_t* table_;                                      // the table in reserved memory
  uint64_t room_;                                       // its allocation, which its copy's length equals
  uint32_t offset_;                                     // where the next record goes (RunMinimal)
  const volatile uint8_t* command_;                     // the floor's message
  volatile uint64_t window_base_;                       // read at every access, as the driver reads its own
  uint8_t* instance_;                                   // the SMM boot-script instance, in SMRAM
};

// The table's bytes and its LockBox copy's up to the table's header length, one after the other: what a
// request changes, so what the floor must leave as the request does.
std::vector<uint8_t> RecordedBytes(s3sim::Platform& platform);

}  // namespace s3bench

#endif  // SATA_S3_BENCH_CONFORMING_FLOOR_H_
