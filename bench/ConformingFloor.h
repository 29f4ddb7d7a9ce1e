// The conforming floor of an "AHCI" request after SMM ready-to-lock: what the request must do and nothing
// more, as straight-line code on a platform built as the request's is, so that the request's time can be
// given as a multiple of it. One run is
//
//   the SMI           the SMM core's dispatch to the driver's handler, the buffer guard's check of the
//                     message and the handler's look at the command word (a word it does not know, so it
//                     stops there);
//   nine reads        each register of the request once through the PCI Express window, at its width;
//   nine records      each record with the terminate record behind it, and the header's TableLength,
//                     stored into the platform's table and into the table's LockBox copy in SMRAM, at the
//                     offset the table has reached, after a check that the record fits the allocation;
//   eighteen lookups  two per record, one for each update of the copy: a fresh scan of the SMM
//                     configuration table for the LockBox context and a walk of the queue from its head to
//                     the table's record, the first one, comparing GUIDs; each update is stored where its
//                     own lookup found the copy, and nothing is cached.
//
// The records go where a request's would: into the table and its copy on the platform, at the end of
// what the table holds, advancing by 193 bytes a run into lines no earlier run stored into, so that a
// run of the floor after as many runs as a request's benchmark has made leaves the table and the copy
// byte for byte as that many requests would (RecordedBytes). The floor's platform is its own: it keeps
// its place in its own counter, not in the table's private data, which only the driver writes.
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
  // Throws std::length_error, before it stores anything, when a record would not fit the allocation.
  void Run();

 private:
  const s3sim::LockBoxRecordLayout* FindTableRecord() const;

  const EFI_SMM_SYSTEM_TABLE2* smst_;
  PlacedMessage message_;
  std::array<uint64_t, kAhciRequestRecords> window_{};  // each register's address in the window
  uint8_t* table_;                                      // the table in reserved memory
  uint64_t room_;                                       // its allocation, which its copy's length equals
  uint32_t offset_;                                     // where the next record goes
};

// The table's bytes and its LockBox copy's up to the table's header length, one after the other: what a
// request changes, so what the floor must leave as the request does.
std::vector<uint8_t> RecordedBytes(s3sim::Platform& platform);

}  // namespace s3bench

#endif  // SATA_S3_BENCH_CONFORMING_FLOOR_H_
