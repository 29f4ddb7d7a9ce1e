// SPDX-License-Identifier: BSD-2-Clause
// The driver's SMRAM footprint after the lock, printed by sata_s3_count --footprint.
#ifndef SATA_S3_BENCH_SMRAM_FOOTPRINT_H_
#define SATA_S3_BENCH_SMRAM_FOOTPRINT_H_

namespace s3bench {

// Loads SataS3Save.efi with the SMM services table's allocations counted, makes a boot-time request,
// locks, makes one request after the lock, and prints what the driver holds in SMRAM; the exit status.
int PrintSmramFootprint();

}  // namespace s3bench

#endif  // SATA_S3_BENCH_SMRAM_FOOTPRINT_H_
