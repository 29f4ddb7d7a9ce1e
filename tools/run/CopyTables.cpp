// SPDX-License-Identifier: BSD-2-Clause
#include "tools/run/CopyTables.h"

#include <cstring>
#include <set>

#include <fmt/format.h>

#include "Guids.h"
#include "sim/memory/PhysicalMemory.h"
#include "tools/run/TableImage.h"

namespace s3sim::tool {
namespace {

// Private instances and their tables lie in the boot-service page arena; nothing else is read.
bool InReservedMemory(uint64_t address, uint64_t length) {
  // Subtracting on both sides avoids computing address + length, which could wrap around 64 bits
  // and pass. The order of the tests matters: each subtraction is reached only once the test
  // before it has ruled out a negative result. A length of kBootPagesSize passes only at
  // kBootPagesBase itself.
  return address >= kBootPagesBase && length <= kBootPagesSize && address - kBootPagesBase <= kBootPagesSize - length;
}

// The copy's own boot-time instance: the one reserved page its start-up took, if it took one.
std::optional<uint64_t> OwnInstance(const LoadedModule& module) {
  for (const PageAllocationView& pages : module.start_up_pages) {
    // Both conditions must hold, and the first match in the order of start_up_pages wins.
    if (pages.pages == 1 && pages.memory_type == EfiReservedMemoryType) return pages.address;
  }
  return std::nullopt;
}

}  // namespace

std::vector<CopyTable> UnsavedCopyTables(const Platform& platform) {
  // Stays empty when no LockBox entry carries the boot-script table's GUID; then no table counts
  // as saved and the comparison with it below is skipped.
  std::optional<uint64_t> saved;
  for (const LockBoxRecordView& box : platform.ReadLockBoxes().lockboxes) {
    if (std::memcmp(&box.guid, &gBootScriptTableLockBoxGuid, sizeof(EFI_GUID)) == 0) {
      saved = box.buffer;
      break;
    }
  }
  const uint64_t shared = platform.PcdGet(kPcdTokenBootScriptPrivateData);
  std::vector<CopyTable> tables;
  std::set<uint64_t> seen;
  const std::vector<LoadedModule>& modules = platform.Modules();
  for (size_t copy = 0; copy < modules.size(); ++copy) {
    const std::optional<uint64_t> instance = OwnInstance(modules[copy]);
    // The tests run left to right, so an instance enters `seen` only if it is not the shared one.
    // Two modules that report the same page yield one table, credited to the earlier load.
    if (!instance || *instance == shared || !seen.insert(*instance).second) continue;
    if (!InReservedMemory(*instance, sizeof(ScriptTablePrivateData))) continue;
    ScriptTablePrivateData data;
    // The range check above must come first, since this reads simulated physical memory directly.
    std::memcpy(&data, Phys<const void>(*instance), sizeof data);
    // A zero base means this copy has made no table. A base equal to the saved buffer is the table
    // the LockBox holds, so it is left out.
    if (data.table_base == 0 || (saved && data.table_base == *saved)) continue;
    CopyTable table{copy, *instance, data.table_base, {}, {}};
    // Widened before the multiplication, so a large page count cannot overflow a narrower type.
    const uint64_t allocation = uint64_t{data.table_memory_page_number} * kPageSize;
    uint32_t closed = 0;
    if (InReservedMemory(data.table_base, sizeof(BootScriptTableHeaderLayout))) {
      std::memcpy(&closed, Phys<const uint8_t>(data.table_base) + offsetof(BootScriptTableHeaderLayout, table_length),
                  sizeof closed);
    }
    // The length in the table's header is used only if it is set and fits the allocation;
    // otherwise the private data's running length stands. With an allocation of 0x1000 bytes, a
    // header length of 0x80 is used, while 0 or 0x1001 falls back to table_length.
    const uint64_t length = closed != 0 && closed <= allocation ? closed : data.table_length;
    // A table that fails this check is still returned, with no records and a note, so callers can
    // name the copy.
    if (length < sizeof(BootScriptTableHeaderLayout) || !InReservedMemory(data.table_base, length)) {
      table.note = fmt::format("its table's {} bytes at 0x{:X} do not lie in reserved memory", length, data.table_base);
    } else {
      const uint8_t* first = Phys<const uint8_t>(data.table_base);
      const BootScriptDecodeResult decoded = DecodeTableBytes({first, static_cast<size_t>(length)});
      // Assigned before the error is looked at: whatever records the decoder returned are kept
      // beside the note about the failure.
      table.records = decoded.table.records;
      if (!decoded.ok()) table.note = "its table does not decode: " + FormatBootScriptError(*decoded.error);
    }
    tables.push_back(std::move(table));
  }
  return tables;
}

std::string CopyName(size_t copy, const std::vector<std::string>& load_steps) {
  // `copy` counts from 0 but is printed from 1: index 1 reads "copy 2". The same index picks the
  // load step, so load_steps must follow the order of the loads.
  return fmt::format("copy {} of the driver (loaded at {})", copy + 1,
                     copy < load_steps.size() ? load_steps[copy] : std::string("an unknown step"));
}

}  // namespace s3sim::tool
