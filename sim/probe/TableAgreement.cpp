// The table-agreement check: the SMM instance locates the table, the LockBox queue locates its copy,
// and every read is bounded by what the instance and the record say, after checking that both lie in
// memory this platform maps.
#include "sim/probe/TableAgreement.h"

#include <cstring>
#include <span>

#include "Protocol/Pcd.h"
#include "resume/BootScriptLayout.h"
#include "sim/memory/PhysicalMemory.h"
#include "sim/memory/Violations.h"

namespace s3sim {
namespace {

bool SameGuid(const EFI_GUID& a, const EFI_GUID& b) { return std::memcmp(&a, &b, sizeof(EFI_GUID)) == 0; }

// Boot-service pages, where the table and the boot-time instance live.
bool InReservedMemory(uint64_t address, uint64_t length) {
  return address >= kBootPagesBase && length <= kBootPagesSize && address - kBootPagesBase <= kBootPagesSize - length;
}

}  // namespace

std::optional<ScriptInstanceView> ReadScriptInstance(const MachineView& platform, bool smm) {
  const uint64_t address = platform.PcdGet(smm ? PCD_TOKEN_S3_BOOT_SCRIPT_TABLE_PRIVATE_SMM_DATA_PTR
                                               : PCD_TOKEN_S3_BOOT_SCRIPT_TABLE_PRIVATE_DATA_PTR);
  if (address == 0) {
    return std::nullopt;
  }
  const bool readable = smm ? platform.InsideSmram(address, sizeof(SCRIPT_TABLE_PRIVATE_DATA))
                            : InReservedMemory(address, sizeof(SCRIPT_TABLE_PRIVATE_DATA));
  if (!readable) {
    return std::nullopt;
  }
  SCRIPT_TABLE_PRIVATE_DATA data;
  {
    SmramDebugView view(platform);
    std::memcpy(&data, Phys<const void>(address), sizeof data);
  }
  return ScriptInstanceView{address,       data.TableBase,  data.TableLength,          data.TableMemoryPageNumber,
                            data.InSmm != 0, data.AtRuntime != 0, data.BootTimeScriptLength, data.SmmLocked != 0,
                            data.BackFromS3 != 0};
}

std::optional<LockBoxRecordView> FindTableLockBox(const MachineView& platform) {
  ResumeReport boxes = platform.ReadLockBoxes();
  for (const LockBoxRecordView& record : boxes.lockboxes) {
    if (SameGuid(record.guid, gBootScriptTableLockBoxGuid)) {
      return record;
    }
  }
  return std::nullopt;
}

std::optional<std::string> CheckTableAgreement(const MachineView& platform) {
  const std::optional<ScriptInstanceView> smm = ReadScriptInstance(platform, true);
  if (!smm) {
    return "no SMM boot-script instance";
  }
  if (smm->table_base == 0) {
    return std::nullopt;  // nothing recorded in this boot: no table, nothing to agree on
  }
  const uint64_t allocation = uint64_t{smm->pages} * kPageSize;
  if (!InReservedMemory(smm->table_base, allocation)) {
    return "the table at " + HexString(smm->table_base) + " (" + std::to_string(smm->pages) +
           " pages) does not lie in reserved memory";
  }
  const std::optional<LockBoxRecordView> box = FindTableLockBox(platform);
  if (!box) {
    return "the table has no LockBox copy";
  }
  if (box->buffer != smm->table_base || box->length != allocation) {
    return "the table's LockBox record covers " + HexString(box->length) + " bytes at " + HexString(box->buffer) +
           ", the instance " + HexString(allocation) + " bytes at " + HexString(smm->table_base);
  }
  if (!platform.InsideSmram(box->smram_copy, box->length)) {
    return "the table's LockBox copy at " + HexString(box->smram_copy) + " does not lie inside SMRAM";
  }
  SmramDebugView view(platform);  // the copy lies in SMRAM
  const auto* table = Phys<const uint8_t>(smm->table_base);
  const auto* copy = Phys<const uint8_t>(box->smram_copy);
  uint32_t table_header_length = 0;
  uint32_t copy_header_length = 0;
  std::memcpy(&table_header_length, table + offsetof(EFI_BOOT_SCRIPT_TABLE_HEADER, TableLength), 4);
  std::memcpy(&copy_header_length, copy + offsetof(EFI_BOOT_SCRIPT_TABLE_HEADER, TableLength), 4);
  if (table_header_length != copy_header_length) {
    return "header lengths differ: table " + HexString(table_header_length) + ", LockBox copy " +
           HexString(copy_header_length);
  }
  const uint32_t length = table_header_length;
  if (length < sizeof(EFI_BOOT_SCRIPT_TABLE_HEADER) + sizeof(EFI_BOOT_SCRIPT_TERMINATE) || length > allocation) {
    return "header length " + HexString(length) + " does not fit the " + HexString(allocation) + "-byte allocation";
  }
  if (!smm->back_from_s3 && uint64_t{smm->table_length} + sizeof(EFI_BOOT_SCRIPT_TERMINATE) != length) {
    return "the instance holds " + HexString(smm->table_length) + " bytes in use, the header " + HexString(length) +
           " through the terminate record";
  }
  for (const uint8_t* bytes : {table, copy}) {
    const uint8_t* end = bytes + length - sizeof(EFI_BOOT_SCRIPT_TERMINATE);
    if (end[0] != 0xFF || end[1] != 0x00 || end[2] != sizeof(EFI_BOOT_SCRIPT_TERMINATE)) {
      return std::string(bytes == table ? "the table" : "the LockBox copy") + " has no terminate record at " +
             HexString(length - sizeof(EFI_BOOT_SCRIPT_TERMINATE));
    }
  }
  if (std::memcmp(table, copy, length) != 0) {
    size_t at = 0;
    while (table[at] == copy[at]) ++at;
    return "the table and its LockBox copy differ at offset " + HexString(at);
  }
  return std::nullopt;
}

BootScriptDecodeResult DecodeClosedTable(const MachineView& platform) {
  BootScriptDecodeResult result;
  const std::optional<ScriptInstanceView> smm = ReadScriptInstance(platform, true);
  const std::optional<ScriptInstanceView> boot = ReadScriptInstance(platform, false);
  const ScriptInstanceView* instance = smm && smm->table_base != 0 ? &*smm : boot ? &*boot : nullptr;
  if (instance == nullptr || instance->table_base == 0) {
    result.error = BootScriptError{0, "no boot-script table"};
    return result;
  }
  const uint64_t allocation = uint64_t{instance->pages} * kPageSize;
  if (!InReservedMemory(instance->table_base, allocation)) {
    result.error = BootScriptError{0, "the table does not lie in reserved memory"};
    return result;
  }
  return DecodeBootScript({Phys<const uint8_t>(instance->table_base), allocation}, {.require_terminate = true});
}

}  // namespace s3sim
