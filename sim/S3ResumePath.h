// The S3 resume path: a reader outside the module that knows only the published layouts. It finds the
// LockBox context through the SMM configuration table, walks the record queue, restores every
// restore-in-place record to the address it was saved from, then runs the boot-script table from its
// header to the terminate record. Malformed structures stop it with an error; it never loops and never
// reads outside what it validated.
#ifndef SATA_S3_SIM_S3_RESUME_PATH_H_
#define SATA_S3_SIM_S3_RESUME_PATH_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Uefi.h"
#include "sim/BootScriptReader.h"
#include "sim/PciConfigSpace.h"

namespace s3sim {

struct LockBoxRecordView {
  uint64_t record_address = 0;
  EFI_GUID guid{};
  uint64_t buffer = 0;
  uint64_t length = 0;
  uint64_t attributes = 0;
  uint64_t smram_copy = 0;
};

struct ResumeReport {
  std::vector<LockBoxRecordView> lockboxes;  // every record of the queue, in queue order
  std::vector<LockBoxRecordView> restored;   // the restore-in-place records written back
  uint64_t table_base = 0;
  std::vector<BootScriptRecord> replayed;    // every record executed, in order
  std::optional<std::string> error;          // what stopped the resume, naming the offset or address
  bool ok() const { return !error.has_value(); }
};

// Where the replay's writes go: the platform routes memory writes into the PCI Express window to its
// configuration space and everything else to memory.
class S3ResumeTarget {
 public:
  virtual ~S3ResumeTarget() = default;
  virtual void MemWrite(uint64_t address, unsigned bytes, uint64_t value) = 0;
  virtual void PciCfgWrite(PciLocation at, uint32_t offset, unsigned bytes, uint64_t value) = 0;
  // True when [address, address + length) lies wholly inside SMRAM / wholly outside it.
  virtual bool InsideSmram(uint64_t address, uint64_t length) const = 0;
  virtual bool OutsideSmram(uint64_t address, uint64_t length) const = 0;
};

ResumeReport RunS3Resume(const EFI_SMM_SYSTEM_TABLE2& smst, S3ResumeTarget& target);

// Only the LockBox walk, without restoring anything (for traces and checks).
ResumeReport ReadLockBoxes(const EFI_SMM_SYSTEM_TABLE2& smst, const S3ResumeTarget& target);

}  // namespace s3sim

#endif  // SATA_S3_SIM_S3_RESUME_PATH_H_
