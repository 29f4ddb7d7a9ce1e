// SPDX-License-Identifier: BSD-2-Clause
// The S3 resume path. Three steps, all checked before the first writes (RunS3Resume at the end):
//   1. walk (WalkLockBoxQueue): SMM configuration table -> LockBox context -> queue, every structure
//      checked to lie inside SMRAM before a byte of it is read, the walk bounded and never revisiting a node;
//   2. restore (PlanRestores, then Restore): every restore-in-place record's SMRAM copy written back to its
//      Buffer, one copy per range;
//   3. replay (FindTableRecord and CheckTable, then Replay): the boot-script table found through its
//      LockBox record, copied once out of SMRAM, decoded and checked whole, then executed in table order.
//      Records are views into that copy and the report holds them by offset, so nothing is allocated or
//      copied per record.
#include "sim/s3/S3ResumePath.h"

#include <cstdio>
#include <cstring>
#include <set>
#include <span>

#include "sim/memory/PhysicalMemory.h"
#include "sim/memory/Violations.h"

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

// Checks one write record. `skip` is set for a well-formed record whose address names a device above 31
// or a function above 7: no bus has such a function, so the write cannot be carried out. It is skipped
// and reported; the other records still run, since one request with such a location must not cost every
// other register its restore.
std::optional<BootScriptError> CheckRecord(const BootScriptRecordView& record, const S3ResumeTarget& target,
                                           std::optional<std::string>& skip) {
  const uint64_t n = BootScriptWidthBytes(record.width);
  const BootScriptAccessMode mode = BootScriptAccessModeOf(record.width);
  // The bytes of the address range the accesses cover.
  const uint64_t span = mode == BootScriptAccessMode::kFifo ? (record.count == 0 ? 0 : n) : record.count * n;
  if (record.opcode == kBootScriptPciCfgWriteOpcode) {
    const BootScriptPciAddress pci = DecodeBootScriptPciAddress(record.address);
    if (pci.upper != 0) {
      return BootScriptError{record.offset, "PCI address " + HexString(record.address) + " has bits 63..32 set"};
    }
    if (pci.device > kPciMaxDevice) {
      skip = "PCI address " + HexString(record.address) + " names device " + HexString(pci.device) +
             " (at most 0x1f)";
      return std::nullopt;
    }
    if (pci.function > kPciMaxFunction) {
      skip = "PCI address " + HexString(record.address) + " names function " + HexString(pci.function) +
             " (at most 7)";
      return std::nullopt;
    }
    if (pci.reg + span > kPciHeaderAndDeviceSpecificSize) {
      return BootScriptError{record.offset, "PCI configuration write at register " + HexString(pci.reg) + " of " +
                                                std::to_string(span) + " bytes runs past register 0xff"};
    }
    return std::nullopt;
  }
  // Memory write.
  if (span != 0 && (!RangeValid(record.address, span) || !target.OutsideSmram(record.address, span))) {
    return BootScriptError{record.offset, "memory write of " + std::to_string(span) + " bytes at " +
                                              HexString(record.address) + " does not lie wholly outside SMRAM"};
  }
  return std::nullopt;
}

// The n-byte (1, 2, 4 or 8) little-endian value at `bytes`, read with a load of its size.
uint64_t LittleEndianValue(const uint8_t* bytes, unsigned n) {
  switch (n) {
    case 1: return bytes[0];
    case 2: {
      uint16_t value;
      std::memcpy(&value, bytes, sizeof value);
      return value;
    }
    case 4: {
      uint32_t value;
      std::memcpy(&value, bytes, sizeof value);
      return value;
    }
    default: {
      uint64_t value;
      std::memcpy(&value, bytes, sizeof value);
      return value;
    }
  }
}

// Runs one record that CheckRecord passed without a skip.
void Execute(const BootScriptRecordView& record, S3ResumeTarget& target) {
  const unsigned n = BootScriptWidthBytes(record.width);
  const BootScriptAccessMode mode = BootScriptAccessModeOf(record.width);
  const bool pci = record.opcode == kBootScriptPciCfgWriteOpcode;
  const BootScriptPciAddress pci_address = DecodeBootScriptPciAddress(record.address);
  const PciLocation at{pci_address.bus, pci_address.device, pci_address.function};
  for (uint32_t i = 0; i < record.count; ++i) {
    const uint64_t step = mode == BootScriptAccessMode::kFifo ? 0 : static_cast<uint64_t>(i) * n;
    const uint64_t data_at = mode == BootScriptAccessMode::kFill ? 0 : static_cast<uint64_t>(i) * n;
    const uint64_t value = LittleEndianValue(record.data.data() + data_at, n);
    if (pci) {
      target.PciCfgWrite(at, static_cast<uint32_t>(pci_address.reg + step), n, value);
    } else {
      target.MemWrite(record.address + step, n, value);
    }
  }
}

// The fewest bytes a write record takes: its fixed part and one byte of data.
constexpr uint32_t kSmallestWriteRecord = sizeof(BootScriptWriteLayout) + 1;

}  // namespace

void S3ResumeTarget::MemWriteBytes(uint64_t address, std::span<const uint8_t> bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    unsigned piece = 8;
    while (piece > bytes.size() - done || (address + done) % piece != 0) piece /= 2;
    uint64_t value = 0;
    std::memcpy(&value, bytes.data() + done, piece);
    MemWrite(address + done, piece, value);
    done += piece;
  }
}

ResumeReport ReadLockBoxes(const EFI_SMM_SYSTEM_TABLE2& smst, const S3ResumeTarget& target) {
  LockBoxWalk walk = WalkLockBoxQueue(smst, target);
  ResumeReport report;
  report.lockboxes = std::move(walk.records);
  report.error = std::move(walk.error);
  return report;
}

namespace {

// A restore-in-place record checked and not yet made, and whether its destination lies in SMRAM.
struct PlannedRestore {
  const LockBoxRecordView* record;
  bool into_smram;
};

// Step 2's check: every restore-in-place record, checked before the first is made. The store's own SMRAM
// copies join what no restore may overwrite.
std::optional<std::string> PlanRestores(const std::vector<LockBoxRecordView>& records, std::vector<Region>& store,
                                        const S3ResumeTarget& target, std::vector<PlannedRestore>& restores) {
  for (const LockBoxRecordView& record : records) {
    if (RangeValid(record.smram_copy, record.length)) store.push_back({record.smram_copy, record.length});
  }
  for (const LockBoxRecordView& record : records) {
    if ((record.attributes & kLockBoxAttributeRestoreInPlace) == 0) continue;
    bool into_smram = false;
    if (auto error = CheckRestore(record, store, target, into_smram)) return error;
    restores.push_back({&record, into_smram});
  }
  return std::nullopt;
}

// The table: found by its record, run from the copy in SMRAM, which is what the restore writes back over
// the table's memory. Reading the copy keeps every read of the resume path inside validated SMRAM.
std::optional<std::string> FindTableRecord(const std::vector<LockBoxRecordView>& records,
                                           const LockBoxRecordView*& table_record) {
  table_record = nullptr;
  for (const LockBoxRecordView& record : records) {
    if (SameGuid(record.guid, gBootScriptTableLockBoxGuid)) {
      table_record = &record;
      break;
    }
  }
  if (table_record == nullptr) return "no LockBox record holds the boot-script table";
  if ((table_record->attributes & kLockBoxAttributeRestoreInPlace) == 0) {
    return "the boot-script table's LockBox record at " + HexString(table_record->record_address) +
           " is not restore-in-place, so the table in memory is not the one saved";
  }
  return std::nullopt;
}

// Step 3's check: one copy of the table's SMRAM copy, taken before anything is checked, decoded to its end
// and every record checked against the target. Every record is checked, run and reported from that copy,
// so what runs is what was checked, and the report stays true after the SMRAM copy has moved on. Records
// are views into it; nothing is copied per record. A malformed table is reported as such even when a
// record before the fault could not run.
std::optional<std::string> CheckTable(const LockBoxRecordView& table_record, const S3ResumeTarget& target,
                                      ResumeReport& report) {
  report.table_base = table_record.buffer;
  const uint8_t* smram_table = Phys<const uint8_t>(table_record.smram_copy);
  auto table = std::make_shared<const std::vector<uint8_t>>(smram_table, smram_table + table_record.length);
  const std::string table_name = "boot-script table at " + HexString(report.table_base);

  BootScriptCursor cursor(*table, {.require_terminate = true});
  BootScriptRecordList replayed(table);
  replayed.Reserve(cursor.table_length() / kSmallestWriteRecord);
  std::vector<BootScriptError> skipped;
  std::optional<BootScriptError> cannot_run;
  BootScriptRecordView record;
  while (cursor.Next(record)) {
    if (cannot_run) continue;
    std::optional<std::string> skip;
    if (std::optional<BootScriptError> error = CheckRecord(record, target, skip)) {
      cannot_run = std::move(error);
      continue;
    }
    if (skip) {
      skipped.push_back({record.offset, std::move(*skip)});
    } else {
      replayed.Append(record);
    }
  }
  if (cursor.error()) return table_name + ": " + FormatBootScriptError(*cursor.error());
  report.table_length = cursor.table_length();
  if (cannot_run) return table_name + ": " + FormatBootScriptError(*cannot_run);
  report.skipped = std::move(skipped);
  report.replayed = std::move(replayed);
  return std::nullopt;
}

// Step 2: every planned restore, each range in one write.
void Restore(const std::vector<PlannedRestore>& restores, S3ResumeTarget& target, ResumeReport& report) {
  for (const PlannedRestore& restore : restores) {
    const LockBoxRecordView& box = *restore.record;
    const std::span<const uint8_t> copy(Phys<const uint8_t>(box.smram_copy), box.length);
    if (restore.into_smram) {
      std::memmove(Phys<void>(box.buffer), copy.data(), copy.size());
    } else {
      target.MemWriteBytes(box.buffer, copy);
    }
    report.restored.push_back(box);
  }
}

// Step 3: every checked record, in table order.
void Replay(const BootScriptRecordList& replayed, S3ResumeTarget& target) {
  for (size_t i = 0; i < replayed.size(); ++i) Execute(replayed[i], target);
}

}  // namespace

// Everything is checked before anything is written: the walk, every restore, the table and its records.
ResumeReport RunS3Resume(const EFI_SMM_SYSTEM_TABLE2& smst, S3ResumeTarget& target) {
  ResumeReport report;
  LockBoxWalk walk = WalkLockBoxQueue(smst, target);
  report.lockboxes = walk.records;
  std::vector<PlannedRestore> restores;
  const LockBoxRecordView* table_record = nullptr;
  if (walk.error) {
    report.error = std::move(walk.error);
  } else if (auto error = PlanRestores(report.lockboxes, walk.store, target, restores)) {
    report.error = std::move(error);
  } else if (auto missing = FindTableRecord(report.lockboxes, table_record)) {
    report.error = std::move(missing);
  } else if (auto malformed = CheckTable(*table_record, target, report)) {
    report.error = std::move(malformed);
  }
  if (report.error) return report;
  Restore(restores, target, report);
  Replay(report.replayed, target);
  return report;
}

}  // namespace s3sim
