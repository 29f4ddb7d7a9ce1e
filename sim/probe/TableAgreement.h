// SPDX-License-Identifier: BSD-2-Clause
// Checks, from outside the module, what must hold of the shared boot-script table after SMM
// ready-to-lock: the table in reserved memory and its LockBox copy in SMRAM end in the same terminate
// record, both headers hold the length through it, the two agree byte for byte up to there, and the
// table stays within its allocation. Used after every request by the fuzzers and the reliability tests.
#ifndef SATA_S3_SIM_S3_TABLE_AGREEMENT_H_
#define SATA_S3_SIM_S3_TABLE_AGREEMENT_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "sim/s3/BootScriptReader.h"
#include "sim/s3/MachineView.h"
#include "sim/s3/TableFinder.h"

namespace s3sim {

// Compares the table of the SMM instance with its LockBox copy. Returns nullopt when they agree, else
// what differs. With the instance freshly restored by a resume (BackFromS3 set) the instance's own length
// is the boot-time one and is not compared with the header.
std::optional<std::string> CheckTableAgreement(const MachineView& platform);

// The closed table in reserved memory: the bytes of its whole allocation, to be read through its header's
// length, or why there are none (no table, or one outside reserved memory).
struct ClosedTableBytes {
  std::span<const uint8_t> bytes;
  std::optional<BootScriptError> error;
};
ClosedTableBytes FindClosedTable(const MachineView& platform);

// The records of the closed table in reserved memory, decoded through its header's length.
BootScriptDecodeResult DecodeClosedTable(const MachineView& platform);

}  // namespace s3sim

#endif  // SATA_S3_SIM_S3_TABLE_AGREEMENT_H_
