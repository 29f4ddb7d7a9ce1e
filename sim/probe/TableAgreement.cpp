// SPDX-License-Identifier: BSD-2-Clause
// The table-agreement check: the table finder gives the SMM instance, which locates the table, and the
// table's LockBox record, which locates its copy; every read is bounded by what the instance and the
// record say, after checking that both lie in memory this platform maps.
#include "sim/probe/TableAgreement.h"

#include <cstring>
#include <span>

#include "sim/memory/PhysicalMemory.h"
#include "sim/memory/Violations.h"

namespace s3sim {

// Each check makes the next read possible: the instance bounds the table, the LockBox record must
// match the instance, and only then are the headers, the terminate records and the bytes read. The
// first mismatch is returned and later ones are not looked at.
std::optional<std::string> CheckTableAgreement(const MachineView& platform) {
  const std::optional<ScriptInstanceView> smm = ReadScriptInstance(platform, true);
  if (!smm) {
    return "no SMM boot-script instance";
  }
  if (smm->table_base == 0) {
    return std::nullopt;  // nothing recorded in this boot: no table, nothing to agree on
  }
  const uint64_t allocation = smm->allocation();
  // Must come before the table is dereferenced below, since table_base is only a number taken from
  // the instance.
  if (!InReservedMemory(smm->table_base, allocation)) {
    return "the table at " + HexString(smm->table_base) + " (" + std::to_string(smm->pages) +
           " pages) does not lie in reserved memory";
  }
  const std::optional<LockBoxRecordView> box = FindTableLockBox(platform);
  if (!box) {
    return "the table has no LockBox copy";
  }
  // Address and length must both be equal. After this, `allocation` bounds the SMRAM copy as well
  // as the table.
  if (box->buffer != smm->table_base || box->length != allocation) {
    return "the table's LockBox record covers " + HexString(box->length) + " bytes at " + HexString(box->buffer) +
           ", the instance " + HexString(allocation) + " bytes at " + HexString(smm->table_base);
  }
  if (!platform.InsideSmram(box->smram_copy, box->length)) {
    return "the table's LockBox copy at " + HexString(box->smram_copy) + " does not lie inside SMRAM";
  }
  // Stays in scope until return, because every read through `copy` down to the final memcmp goes
  // to SMRAM.
  SmramDebugView view(platform);  // the copy lies in SMRAM
  const auto* table = Phys<const uint8_t>(smm->table_base);
  const auto* copy = Phys<const uint8_t>(box->smram_copy);
  uint32_t table_header_length = 0;
  uint32_t copy_header_length = 0;
  std::memcpy(&table_header_length, table + offsetof(BootScriptTableHeaderLayout, table_length), 4);
  std::memcpy(&copy_header_length, copy + offsetof(BootScriptTableHeaderLayout, table_length), 4);
  if (table_header_length != copy_header_length) {
    return "header lengths differ: table " + HexString(table_header_length) + ", LockBox copy " +
           HexString(copy_header_length);
  }
  const uint32_t length = table_header_length;
  // The lower bound is 13 + 3 = 16 bytes, so `length - 3` below cannot underflow or point into the
  // header. The upper bound keeps the reads of both buffers inside the allocation.
  if (length < sizeof(BootScriptTableHeaderLayout) + sizeof(BootScriptTerminateLayout) || length > allocation) {
    return "header length " + HexString(length) + " does not fit the " + HexString(allocation) + "-byte allocation";
  }
  // The instance counts its bytes without the terminate record, the header with it: 0x10d bytes in
  // use go with a header length of 0x110. The sum is made in 64 bits so that it cannot wrap into a
  // false match.
  if (!smm->back_from_s3 && uint64_t{smm->table_length} + sizeof(BootScriptTerminateLayout) != length) {
    return "the instance holds " + HexString(smm->table_length) + " bytes in use, the header " + HexString(length) +
           " through the terminate record";
  }
  // With length 0x110 the record must start at 0x10d in both buffers: opcode 0x00FF, low byte
  // first, then its own length, 3. Testing each buffer separately lets the message name the one at
  // fault.
  for (const uint8_t* bytes : {table, copy}) {
    const uint8_t* end = bytes + length - sizeof(BootScriptTerminateLayout);
    if (end[0] != 0xFF || end[1] != 0x00 || end[2] != sizeof(BootScriptTerminateLayout)) {
      return std::string(bytes == table ? "the table" : "the LockBox copy") + " has no terminate record at " +
             HexString(length - sizeof(BootScriptTerminateLayout));
    }
  }
  if (std::memcmp(table, copy, length) != 0) {
    // The scan needs no bound of its own: memcmp has just found a difference before `length`.
    size_t at = 0;
    while (table[at] == copy[at]) ++at;
    return "the table and its LockBox copy differ at offset " + HexString(at);
  }
  return std::nullopt;
}

ClosedTableBytes FindClosedTable(const MachineView& platform) {
  ClosedTableBytes result;
  const std::optional<ScriptInstanceView> smm = ReadScriptInstance(platform, true);
  const std::optional<ScriptInstanceView> boot = ReadScriptInstance(platform, false);
  // The SMM instance wins when it has a table; otherwise the boot instance is tried, and its base
  // may still be 0. The pointer refers to the two local optionals, so it must not outlive this
  // function.
  const ScriptInstanceView* instance = smm && smm->table_base != 0 ? &*smm : boot ? &*boot : nullptr;
  if (instance == nullptr || instance->table_base == 0) {
    result.error = BootScriptError{0, "no boot-script table"};
    return result;
  }
  const uint64_t allocation = instance->allocation();
  if (!InReservedMemory(instance->table_base, allocation)) {
    result.error = BootScriptError{0, "the table does not lie in reserved memory"};
    return result;
  }
  // The span covers the whole allocation because the header has not been checked yet; the decoder
  // narrows it to TableLength.
  result.bytes = {Phys<const uint8_t>(instance->table_base), allocation};
  return result;
}

BootScriptDecodeResult DecodeClosedTable(const MachineView& platform) {
  const ClosedTableBytes closed = FindClosedTable(platform);
  if (closed.error) {
    BootScriptDecodeResult result;
    result.error = closed.error;
    return result;
  }
  // Requiring the terminate record turns a TableLength of 0 into an error, where the walk would
  // otherwise run on through the allocation.
  return DecodeBootScript(closed.bytes, {.require_terminate = true});
}

}  // namespace s3sim
