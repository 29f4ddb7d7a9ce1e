// SPDX-License-Identifier: BSD-2-Clause
// sim/s3/: the S3 side of the machine, read from outside the module by the published layouts
// (PublishedLayouts.h) and found through one table finder (TableFinder.h). The resume path (LockBox walk,
// in-place restores, boot-script replay), the boot-script reader, the restore report; they see a running
// machine through MachineView. Built on sim/memory/ and sim/pci/.
//
// The S3 resume path: a reader outside the module that knows only the published layouts. It finds the
// LockBox context through the SMM configuration table, walks the record queue, restores every
// restore-in-place record to the address it was saved from, then runs the boot-script table from its
// header to the terminate record. Malformed structures stop it with an error; it never loops and never
// reads outside what it validated.
//
//   SMST.SmmConfigurationTable[i] {gEfiSmmLockBoxCommunicationGuid, VendorTable} --> context
//   context  +0 "LOCKB_64"  +8 QueueAddress --> head {ForwardLink, BackLink}
//   head.ForwardLink --> record.Link (record + 0x38) --> ... --> back to head
//   record   +0 "LOCKBOXD" +8 Guid +0x18 Buffer +0x20 Length +0x28 Attributes +0x30 SmramCopy +0x38 Link
#ifndef SATA_S3_SIM_S3_RESUME_PATH_H_
#define SATA_S3_SIM_S3_RESUME_PATH_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Uefi.h"
#include "sim/s3/BootScriptReader.h"
#include "sim/s3/PublishedLayouts.h"
#include "sim/pci/PciConfigSpace.h"

namespace s3sim {

// Bounds that turn a corrupt structure into an error rather than a long or endless walk.
inline constexpr uint64_t kLockBoxMaxRecords = LOCK_BOX_MAX_RECORDS;  // the store's own limit
inline constexpr uint64_t kSmmConfigurationTableMaxEntries = 1024;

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
  uint32_t table_length = 0;                 // the header's TableLength of the table that ran
  // Every record executed, in order, by its offset into the one copy of the table the resume read, checked
  // and ran from (taken from the SMRAM copy before anything was checked).
  BootScriptRecordList replayed;
  // Well-formed records that name no function a bus can have (device above 31, function above 7): not
  // executed, each with its offset and why; the rest of the table still runs.
  std::vector<BootScriptError> skipped;
  std::optional<std::string> error;          // what stopped the resume, naming the offset or address
  bool ok() const { return !error.has_value(); }
};

// Where the replay's writes go: the platform routes memory writes into the PCI Express window to its
// configuration space and everything else to memory.
class S3ResumeTarget {
 public:
  virtual ~S3ResumeTarget() = default;
  virtual void MemWrite(uint64_t address, unsigned bytes, uint64_t value) = 0;
  // A range of bytes, as an in-place restore writes one: by default in naturally aligned pieces of at most
  // 8 bytes through MemWrite; a target whose memory is plain may take the range in one copy.
  virtual void MemWriteBytes(uint64_t address, std::span<const uint8_t> bytes);
  virtual void PciCfgWrite(PciLocation at, uint32_t offset, unsigned bytes, uint64_t value) = 0;
  // True when [address, address + length) lies wholly inside SMRAM / wholly outside it. The resume path
  // reads a structure directly once it has been told the structure lies inside.
  virtual bool InsideSmram(uint64_t address, uint64_t length) const = 0;
  virtual bool OutsideSmram(uint64_t address, uint64_t length) const = 0;
  // True when the range lies wholly inside the static data of a loaded SMM module. The LockBox context
  // and the queue head are globals of the module that published them: inside SMRAM for an image loaded
  // there, but wherever the host's loader put them for a host module. Only those two structures are
  // accepted here; records and copies come from SMM pool and pages and must lie inside SMRAM.
  virtual bool InsideModuleData(uint64_t /*address*/, uint64_t /*length*/) const { return false; }
};

// The whole resume: LockBox walk, in-place restores, boot-script replay. Everything is validated before
// anything is written: a malformed queue or table, or a record that cannot run, stops the resume with
// nothing restored and nothing replayed.
//
// In-place restores: a destination wholly outside SMRAM is written through target.MemWrite. A
// destination wholly inside SMRAM (the boot-script library's private data, which must come back into its
// SMM instance) is written the way the store's own SMM handler would, directly, and only when it does not
// overlap the store itself (the context, the queue head, any record or any SMRAM copy). A destination
// that straddles the SMRAM boundary is refused.
//
// Replay: memory writes must lie wholly outside SMRAM (the boot script runs outside SMM); PCI
// configuration writes must name a device <= 31 and a function <= 7, carry no address bits above 31,
// and stay within the function's 256-byte configuration header.
ResumeReport RunS3Resume(const EFI_SMM_SYSTEM_TABLE2& smst, S3ResumeTarget& target);

// Only the LockBox walk, without restoring anything (for traces and checks).
ResumeReport ReadLockBoxes(const EFI_SMM_SYSTEM_TABLE2& smst, const S3ResumeTarget& target);

}  // namespace s3sim

#endif  // SATA_S3_SIM_S3_RESUME_PATH_H_
