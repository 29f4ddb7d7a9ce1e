// Checks, from outside the module, what must hold of the shared boot-script table after SMM
// ready-to-lock: the table in reserved memory and its LockBox copy in SMRAM end in the same terminate
// record, both headers hold the length through it, the two agree byte for byte up to there, and the
// table stays within its allocation. Used after every request by the fuzzers and the reliability tests.
#ifndef SATA_S3_SIM_S3_TABLE_AGREEMENT_H_
#define SATA_S3_SIM_S3_TABLE_AGREEMENT_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/s3/BootScriptReader.h"
#include "sim/s3/MachineView.h"

namespace s3sim {

// One of the two boot-script instances (the private data every module shares), read at the address its
// build setting holds.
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
};
// nullopt while the build setting holds 0. `smm` chooses the SMM instance (token 423) over the
// boot-time one (token 323).
std::optional<ScriptInstanceView> ReadScriptInstance(const MachineView& platform, bool smm);

// The LockBox record of the table (its saved-from address, length and SMRAM copy), if saved.
std::optional<LockBoxRecordView> FindTableLockBox(const MachineView& platform);

// Compares the table of the SMM instance with its LockBox copy. Returns nullopt when they agree, else
// what differs. With the instance freshly restored by a resume (BackFromS3 set) the instance's own length
// is the boot-time one and is not compared with the header.
std::optional<std::string> CheckTableAgreement(const MachineView& platform);

// The records of the closed table in reserved memory, decoded through its header's length.
BootScriptDecodeResult DecodeClosedTable(const MachineView& platform);

}  // namespace s3sim

#endif  // SATA_S3_SIM_S3_TABLE_AGREEMENT_H_
