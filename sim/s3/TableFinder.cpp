// SPDX-License-Identifier: BSD-2-Clause
#include "sim/s3/TableFinder.h"

#include <cstring>

#include "Guids.h"
#include "sim/memory/PhysicalMemory.h"
#include "sim/memory/Violations.h"

namespace s3sim {
namespace {

// Locates the boot-script table and its saved copy from what a machine publishes, copying private
// data and table headers out only after a range check against reserved memory or SMRAM. FindTable
// gathers both private-data instances, each read by way of ReadPrivateData, and the table's
// LockBox record into one TableWhereabouts; Current and Standing then work from that snapshot
// without reading the machine again. Failures come back as an empty optional, an empty span or a
// sentence. A caller reading SMRAM through PublishedBytes or ReadHeaderTableLength must already
// hold a SmramDebugView, whereas ReadPrivateData opens its own.
bool InRegion(uint64_t address, uint64_t length, uint64_t base, uint64_t size) {
  // Subtracting avoids the wrap that address + length could suffer, and length <= size must be
  // tested first or size - length would underflow. With base 0x1000 and size 0x1000, address
  // 0x1FF0 passes for length 0x10 (0xFF0 <= 0xFF0) and fails for 0x11 (0xFF0 > 0xFEF).
  return address >= base && length <= size && address - base <= size - length;
}

const char* InstanceName(UINTN token) {
  return token == kPcdTokenBootScriptPrivateSmmData ? "SMM" : "boot-time";
}

}  // namespace

bool InReservedMemory(uint64_t address, uint64_t length) {
  return InRegion(address, length, kBootPagesBase, kBootPagesSize);
}

bool InSmramRegion(uint64_t address, uint64_t length) { return InRegion(address, length, kSmramBase, kSmramSize); }

std::span<const uint8_t> PublishedBytes(uint64_t address, uint64_t length) {
  // A zero length is refused here because InRegion can accept one, and an empty span has to mean
  // unreadable.
  if (length == 0 || !(InReservedMemory(address, length) || InSmramRegion(address, length))) return {};
  return {Phys<const uint8_t>(address), static_cast<size_t>(length)};
}

std::optional<ScriptTablePrivateData> ReadPrivateData(const MachineView& machine, UINTN token, std::string* why) {
  const uint64_t address = machine.PcdGet(token);
  if (address == 0) return std::nullopt;
  const bool smm = token == kPcdTokenBootScriptPrivateSmmData;
  const bool placed = smm ? InSmramRegion(address, sizeof(ScriptTablePrivateData))
                          : InReservedMemory(address, sizeof(ScriptTablePrivateData));
  if (!placed) {
    if (why != nullptr) {
      *why = "build setting " + std::to_string(token) + " holds " + HexString(address) + ", where the " +
             InstanceName(token) + " private data cannot lie (not in " + (smm ? "SMRAM" : "reserved memory") + ")";
    }
    return std::nullopt;
  }
  ScriptTablePrivateData data;
  SmramDebugView view(machine);  // the SMM instance lies in SMRAM
  std::memcpy(&data, Phys<const void>(address), sizeof data);
  return data;
}

std::optional<ScriptInstanceView> ReadScriptInstance(const MachineView& machine, bool smm) {
  const UINTN token = smm ? kPcdTokenBootScriptPrivateSmmData : kPcdTokenBootScriptPrivateData;
  const std::optional<ScriptTablePrivateData> data = ReadPrivateData(machine, token);
  if (!data) return std::nullopt;
  return ScriptInstanceView{machine.PcdGet(token),    data->table_base,      data->table_length,
                            data->table_memory_page_number, data->in_smm != 0, data->at_runtime != 0,
                            data->boot_time_script_length,  data->smm_locked != 0, data->back_from_s3 != 0};
}

std::optional<LockBoxRecordView> FindTableLockBox(const MachineView& machine) {
  // The first match in queue order wins. The report's error is not looked at, so nullopt can also
  // mean that the walk stopped early; FindTable keeps that error.
  for (const LockBoxRecordView& record : machine.ReadLockBoxes().lockboxes) {
    if (std::memcmp(&record.guid, &gBootScriptTableLockBoxGuid, sizeof(EFI_GUID)) == 0) return record;
  }
  return std::nullopt;
}

const char* TableStandingName(TableStanding standing) {
  switch (standing) {
    case TableStanding::kPrivateData:
      return "private data";
    case TableStanding::kLockBox:
      return "LockBox record";
    case TableStanding::kBoth:
      return "both";
    case TableStanding::kNeither:
      break;
  }
  return "neither";
}

// The pointer refers into this object's own optionals, so it is valid only while the
// TableWhereabouts lives and is not reassigned.
const ScriptInstanceView* TableWhereabouts::Current() const {
  // The SMM instance is filled from the table's LockBox entries: with no pages it knows the table's address
  // but not its allocation (the table's own entry was never saved), and the boot-time instance says more.
  if (smm && smm->table_base != 0 && smm->pages != 0) return &*smm;
  return boot ? &*boot : nullptr;
}

TableStanding TableWhereabouts::Standing() const {
  const ScriptInstanceView* current = Current();
  const bool in_private_data = current != nullptr && current->table_base != 0;
  if (lockbox) return in_private_data ? TableStanding::kBoth : TableStanding::kLockBox;
  return in_private_data ? TableStanding::kPrivateData : TableStanding::kNeither;
}

TableWhereabouts FindTable(const MachineView& machine) {
  TableWhereabouts found;
  found.boot = ReadScriptInstance(machine, false);
  found.smm = ReadScriptInstance(machine, true);
  const ResumeReport boxes = machine.ReadLockBoxes();
  // A broken queue does not end the search: the records the report does hold are still scanned, so
  // queue_error and lockbox can both be set.
  if (!boxes.ok()) found.queue_error = boxes.error;
  for (const LockBoxRecordView& record : boxes.lockboxes) {
    if (std::memcmp(&record.guid, &gBootScriptTableLockBoxGuid, sizeof(EFI_GUID)) == 0) {
      found.lockbox = record;
      break;
    }
  }
  return found;
}

std::optional<std::string> TableUnreadable(const ScriptInstanceView& instance, uint64_t length, const char* which) {
  // Success is nullopt here. A TableBase in SMRAM is refused, although PublishedBytes would accept
  // the same range.
  if (InReservedMemory(instance.table_base, length)) return std::nullopt;
  return "TableBase " + HexString(instance.table_base) + " of the " + which +
         " private data does not lie in reserved memory";
}

std::optional<uint32_t> ReadHeaderTableLength(uint64_t base) {
  const std::span<const uint8_t> header = PublishedBytes(base, sizeof(BootScriptTableHeaderLayout));
  if (header.empty()) return std::nullopt;
  uint32_t length;
  // The length is returned as stored, with no check against an allocation, so a caller must bound
  // it before reading that many bytes.
  std::memcpy(&length, header.data() + offsetof(BootScriptTableHeaderLayout, table_length), sizeof length);
  return length;
}

}  // namespace s3sim
