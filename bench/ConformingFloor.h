// The conforming floor of an "AHCI" request after SMM ready-to-lock: what the request must do and nothing
// more, as straight-line code on the request's own platform, so that the request's time can be given as a
// multiple of it. One run is
//
//   the SMI           the SMM core's dispatch to the driver's handler, the buffer guard's check of the
//                     message and the handler's look at the command word (a word it does not know, so it
//                     stops there);
//   nine reads        each register of the request once through the PCI Express window, at its width;
//   nine records      each record with the terminate record behind it, and the header's TableLength, stored
//                     into a table and into a second buffer that stands for its SMRAM copy;
//   eighteen lookups  two per record (one for each LockBox update), each a fresh scan of the SMM
//                     configuration table for the LockBox context and a walk of the queue from its head to
//                     the table's record, the first one, comparing GUIDs: nothing is cached.
//
// The records' buffers are the floor's own, so the platform's table and its LockBox copy are left as
// they are; the structures the lookups read are the platform's.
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
  // The platform must be past SMM ready-to-lock with the driver loaded; throws std::runtime_error when
  // the lookups cannot find the table's LockBox record.
  explicit ConformingFloor(s3sim::Platform& platform);
  void Run();

 private:
  const s3sim::LockBoxRecordLayout* FindTableRecord() const;

  const EFI_SMM_SYSTEM_TABLE2* smst_;
  PlacedMessage message_;
  std::array<uint64_t, kAhciRequestRecords> window_{};  // each register's address in the window
  std::vector<uint8_t> table_;
  std::vector<uint8_t> copy_;
  uint32_t offset_;
};

}  // namespace s3bench

#endif  // SATA_S3_BENCH_CONFORMING_FLOOR_H_
