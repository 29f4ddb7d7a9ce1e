// The S3 resume path. Three steps, each validated completely before the next acts:
//   1. walk: SMM configuration table -> LockBox context -> queue, every structure checked to lie inside
//      SMRAM before a byte of it is read, the walk bounded and never revisiting a node;
//   2. restore: every restore-in-place record's SMRAM copy written back to its Buffer;
//   3. replay: the boot-script table found through its LockBox record, decoded whole, every record
//      checked, then executed in table order.
#include "sim/S3ResumePath.h"

#include <cstdio>
#include <cstring>
#include <set>
#include <span>

#include "sim/PhysicalMemory.h"
#include "sim/Violations.h"

namespace s3sim {
namespace {

bool SameGuid(const EFI_GUID& a, const EFI_GUID& b) { return std::memcmp(&a, &b, sizeof(EFI_GUID)) == 0; }

// [address, address + length) without wrapping past the top of the address space.
bool RangeValid(uint64_t address, uint64_t length) { return length != 0 && address <= UINT64_MAX - (length - 1); }

// Both ranges valid (RangeValid); compared by their last bytes so that a range ending at the top of the
// address space cannot wrap.
bool Overlaps(uint64_t a, uint64_t a_length, uint64_t b, uint64_t b_length) {
  return a <= b + (b_length - 1) && b <= a + (a_length - 1);
}

template <typename T>
T ReadPhys(uint64_t address) {
  T value;
  std::memcpy(&value, Phys<const void>(address), sizeof(T));
  return value;
}

// SMRAM, or a module's static data where the host placed it (see S3ResumeTarget::InsideModuleData).
bool InsideSmmData(const S3ResumeTarget& target, uint64_t address, uint64_t length) {
  return RangeValid(address, length) && (target.InsideSmram(address, length) || target.InsideModuleData(address, length));
}

struct Region {
  uint64_t address;
  uint64_t length;
};

// Everything the walk read and validated: the store's own structures, which no restore may overwrite.
struct LockBoxWalk {
  std::vector<LockBoxRecordView> records;
  std::vector<Region> store;  // context, queue head, records, SMRAM copies
  std::optional<std::string> error;
};

LockBoxWalk WalkLockBoxQueue(const EFI_SMM_SYSTEM_TABLE2& smst, const S3ResumeTarget& target) {
  LockBoxWalk walk;
  auto fail = [&walk](std::string message) {
    walk.error = std::move(message);
    return std::move(walk);
  };

  // The SMM core's own table: trusted as the platform hands it over, but its size still bounds the scan.
  const uint64_t entries = smst.NumberOfTableEntries;
  if (entries > kSmmConfigurationTableMaxEntries) {
    return fail("SMM configuration table claims " + std::to_string(entries) + " entries (more than " +
                std::to_string(kSmmConfigurationTableMaxEntries) + ")");
  }
  if (entries != 0 && smst.SmmConfigurationTable == nullptr) {
    return fail("SMM configuration table has " + std::to_string(entries) + " entries but no address");
  }
  const EFI_CONFIGURATION_TABLE* found = nullptr;
  for (uint64_t i = 0; i < entries; ++i) {
    if (SameGuid(smst.SmmConfigurationTable[i].VendorGuid, gEfiSmmLockBoxCommunicationGuid)) {
      found = &smst.SmmConfigurationTable[i];
      break;
    }
  }
  if (found == nullptr) return fail("no LockBox context in the SMM configuration table");

  const uint64_t context_address = AddressOf(found->VendorTable);
  if (!InsideSmmData(target, context_address, sizeof(LockBoxContextLayout))) {
    return fail("LockBox context at " + HexString(context_address) +
                " lies neither inside SMRAM nor in a loaded module's data");
  }
  const auto context = ReadPhys<LockBoxContextLayout>(context_address);
  if (context.signature != kLockBoxContextSignature) {
    return fail("LockBox context at " + HexString(context_address) + " has signature " + HexString(context.signature) +
                ", not \"LOCKB_64\"");
  }
  walk.store.push_back({context_address, sizeof(LockBoxContextLayout)});

  const uint64_t head = context.queue_address;
  if (!InsideSmmData(target, head, sizeof(LockBoxLinkLayout))) {
    return fail("LockBox queue head at " + HexString(head) +
                " lies neither inside SMRAM nor in a loaded module's data");
  }
  walk.store.push_back({head, sizeof(LockBoxLinkLayout)});

  std::set<uint64_t> visited;
  uint64_t link = ReadPhys<LockBoxLinkLayout>(head).forward_link;
  while (link != head) {
    if (walk.records.size() >= kLockBoxMaxRecords) {
      return fail("LockBox queue runs past " + std::to_string(kLockBoxMaxRecords) +
                  " records without returning to its head at " + HexString(head));
    }
    if (!visited.insert(link).second) {
      return fail("LockBox queue link " + HexString(link) + " is visited twice without returning to the head at " +
                  HexString(head));
    }
    const uint64_t record_address = link - offsetof(LockBoxRecordLayout, link);
    if (link < offsetof(LockBoxRecordLayout, link) || !RangeValid(record_address, sizeof(LockBoxRecordLayout)) ||
        !target.InsideSmram(record_address, sizeof(LockBoxRecordLayout))) {
      return fail("LockBox record at " + HexString(record_address) + " (link " + HexString(link) +
                  ") does not lie inside SMRAM");
    }
    const auto record = ReadPhys<LockBoxRecordLayout>(record_address);
    if (record.signature != kLockBoxRecordSignature) {
      return fail("LockBox record at " + HexString(record_address) + " has signature " + HexString(record.signature) +
                  ", not \"LOCKBOXD\"");
    }
    walk.records.push_back({record_address, record.guid, record.buffer, record.length, record.attributes,
                            record.smram_copy});
    walk.store.push_back({record_address, sizeof(LockBoxRecordLayout)});
    link = record.link.forward_link;
  }
  return walk;
}

// Checks one restore-in-place record and says where its copy goes; nothing is written here.
std::optional<std::string> CheckRestore(const LockBoxRecordView& record, const std::vector<Region>& store,
                                        const S3ResumeTarget& target, bool& into_smram) {
  const std::string what = "LockBox record at " + HexString(record.record_address);
  if (record.length == 0) return what + " has length 0";
  if (!RangeValid(record.smram_copy, record.length) || !target.InsideSmram(record.smram_copy, record.length)) {
    return what + ": its copy of " + HexString(record.length) + " bytes at " + HexString(record.smram_copy) +
           " does not lie inside SMRAM";
  }
  if (!RangeValid(record.buffer, record.length)) {
    return what + ": restore destination " + HexString(record.buffer) + " + " + HexString(record.length) +
           " wraps the address space";
  }
  if (target.OutsideSmram(record.buffer, record.length)) {
    into_smram = false;
    return std::nullopt;
  }
  if (!target.InsideSmram(record.buffer, record.length)) {
    return what + ": restore destination " + HexString(record.buffer) + " + " + HexString(record.length) +
           " straddles the SMRAM boundary";
  }
  for (const Region& region : store) {
    if (Overlaps(record.buffer, record.length, region.address, region.length)) {
      return what + ": restore destination " + HexString(record.buffer) + " + " + HexString(record.length) +
             " overlaps the LockBox store's own data at " + HexString(region.address);
    }
  }
  into_smram = true;
  return std::nullopt;
}

// Writes bytes through the target in naturally sized pieces of at most 8 bytes.
void WriteThroughTarget(S3ResumeTarget& target, uint64_t address, std::span<const uint8_t> bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    unsigned piece = 8;
    while (piece > bytes.size() - done || (address + done) % piece != 0) piece /= 2;
    uint64_t value = 0;
    std::memcpy(&value, bytes.data() + done, piece);
    target.MemWrite(address + done, piece, value);
    done += piece;
  }
}

// One write record, checked: where its accesses go.
struct PlannedWrite {
  const BootScriptRecord* record;
  PciLocation at{};  // PCI configuration writes
  uint32_t reg = 0;
  // A well-formed record whose address names a device above 31 or a function above 7: no bus has such a
  // function, so the write cannot be carried out. It is skipped and reported; the other records still run,
  // since one request with such a location must not cost every other register its restore.
  std::optional<std::string> skip;
};

std::optional<BootScriptError> CheckRecord(const BootScriptRecord& record, const S3ResumeTarget& target,
                                           PlannedWrite& plan) {
  const uint64_t n = BootScriptWidthBytes(record.width);
  const BootScriptAccessMode mode = BootScriptAccessModeOf(record.width);
  // The bytes of the address range the accesses cover.
  const uint64_t span = mode == BootScriptAccessMode::kFifo ? (record.count == 0 ? 0 : n) : record.count * n;
  plan.record = &record;
  if (record.opcode == kBootScriptPciCfgWriteOpcode) {
    const BootScriptPciAddress pci = DecodeBootScriptPciAddress(record.address);
    if (pci.upper != 0) {
      return BootScriptError{record.offset, "PCI address " + HexString(record.address) + " has bits 63..32 set"};
    }
    if (pci.device > kPciMaxDevice) {
      plan.skip = "PCI address " + HexString(record.address) + " names device " + HexString(pci.device) +
                  " (at most 0x1f)";
      return std::nullopt;
    }
    if (pci.function > kPciMaxFunction) {
      plan.skip = "PCI address " + HexString(record.address) + " names function " + HexString(pci.function) +
                  " (at most 7)";
      return std::nullopt;
    }
    if (pci.reg + span > kPciHeaderAndDeviceSpecificSize) {
      return BootScriptError{record.offset, "PCI configuration write at register " + HexString(pci.reg) + " of " +
                                                std::to_string(span) + " bytes runs past register 0xff"};
    }
    plan.at = {pci.bus, pci.device, pci.function};
    plan.reg = pci.reg;
    return std::nullopt;
  }
  // Memory write.
  if (span != 0 && (!RangeValid(record.address, span) || !target.OutsideSmram(record.address, span))) {
    return BootScriptError{record.offset, "memory write of " + std::to_string(span) + " bytes at " +
                                              HexString(record.address) + " does not lie wholly outside SMRAM"};
  }
  return std::nullopt;
}

void Execute(const PlannedWrite& plan, S3ResumeTarget& target) {
  const BootScriptRecord& record = *plan.record;
  const unsigned n = BootScriptWidthBytes(record.width);
  const BootScriptAccessMode mode = BootScriptAccessModeOf(record.width);
  for (uint32_t i = 0; i < record.count; ++i) {
    const uint64_t step = mode == BootScriptAccessMode::kFifo ? 0 : static_cast<uint64_t>(i) * n;
    const uint64_t data_at = mode == BootScriptAccessMode::kFill ? 0 : static_cast<uint64_t>(i) * n;
    uint64_t value = 0;
    std::memcpy(&value, record.data.data() + data_at, n);
    if (record.opcode == kBootScriptPciCfgWriteOpcode) {
      target.PciCfgWrite(plan.at, static_cast<uint32_t>(plan.reg + step), n, value);
    } else {
      target.MemWrite(record.address + step, n, value);
    }
  }
}

}  // namespace

ResumeReport ReadLockBoxes(const EFI_SMM_SYSTEM_TABLE2& smst, const S3ResumeTarget& target) {
  LockBoxWalk walk = WalkLockBoxQueue(smst, target);
  ResumeReport report;
  report.lockboxes = std::move(walk.records);
  report.error = std::move(walk.error);
  return report;
}

ResumeReport RunS3Resume(const EFI_SMM_SYSTEM_TABLE2& smst, S3ResumeTarget& target) {
  ResumeReport report;
  LockBoxWalk walk = WalkLockBoxQueue(smst, target);
  report.lockboxes = walk.records;
  if (walk.error) {
    report.error = std::move(walk.error);
    return report;
  }

  // Every restore checked before the first is made.
  struct PlannedRestore {
    const LockBoxRecordView* record;
    bool into_smram;
  };
  std::vector<PlannedRestore> restores;
  for (const LockBoxRecordView& record : report.lockboxes) {
    // The store's own SMRAM copies are part of what no restore may overwrite.
    if (RangeValid(record.smram_copy, record.length)) walk.store.push_back({record.smram_copy, record.length});
  }
  for (const LockBoxRecordView& record : report.lockboxes) {
    if ((record.attributes & kLockBoxAttributeRestoreInPlace) == 0) continue;
    bool into_smram = false;
    if (auto error = CheckRestore(record, walk.store, target, into_smram)) {
      report.error = std::move(error);
      return report;
    }
    restores.push_back({&record, into_smram});
  }

  // The table: found by its record, run from the copy in SMRAM, which is what the restore writes back over
  // the table's memory. Reading the copy keeps every read of the resume path inside validated SMRAM.
  const LockBoxRecordView* table_record = nullptr;
  for (const LockBoxRecordView& record : report.lockboxes) {
    if (SameGuid(record.guid, gBootScriptTableLockBoxGuid)) {
      table_record = &record;
      break;
    }
  }
  if (table_record == nullptr) {
    report.error = "no LockBox record holds the boot-script table";
    return report;
  }
  if ((table_record->attributes & kLockBoxAttributeRestoreInPlace) == 0) {
    report.error = "the boot-script table's LockBox record at " + HexString(table_record->record_address) +
                   " is not restore-in-place, so the table in memory is not the one saved";
    return report;
  }
  report.table_base = table_record->buffer;
  const std::span<const uint8_t> table_bytes(Phys<const uint8_t>(table_record->smram_copy), table_record->length);
  BootScriptDecodeResult decoded = DecodeBootScript(table_bytes, {.require_terminate = true});
  const std::string table_name = "boot-script table at " + HexString(report.table_base);
  if (!decoded.ok()) {
    report.error = table_name + ": " + FormatBootScriptError(*decoded.error);
    return report;
  }
  report.table_length = decoded.table.table_length;
  std::vector<PlannedWrite> plan(decoded.table.records.size());
  for (size_t i = 0; i < decoded.table.records.size(); ++i) {
    if (auto error = CheckRecord(decoded.table.records[i], target, plan[i])) {
      report.error = table_name + ": " + FormatBootScriptError(*error);
      return report;
    }
  }

  // Everything checked: restore, then replay.
  for (const PlannedRestore& restore : restores) {
    const LockBoxRecordView& record = *restore.record;
    const std::span<const uint8_t> copy(Phys<const uint8_t>(record.smram_copy), record.length);
    if (restore.into_smram) {
      std::memmove(Phys<void>(record.buffer), copy.data(), copy.size());
    } else {
      WriteThroughTarget(target, record.buffer, copy);
    }
    report.restored.push_back(record);
  }
  for (const PlannedWrite& write : plan) {
    if (write.skip) {
      report.skipped.push_back({write.record->offset, *write.skip});
      continue;
    }
    Execute(write, target);
    report.replayed.push_back(*write.record);
  }
  return report;
}

}  // namespace s3sim
