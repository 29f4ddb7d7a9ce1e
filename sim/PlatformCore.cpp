/*
 * Counts allocation requests per kind to decide which ones fail on plan, maps the fixed regions
 * with page arenas and pools over boot memory and SMRAM, and answers range questions about SMRAM
 * without overflowing.
 */
#include "sim/PlatformCore.h"

#include <sys/mman.h>

#include "sim/ProtocolDatabase.h"

namespace s3sim {

void FaultPlan::FailAllocation(AllocationKind kind, uint64_t nth) {
  if (nth == 0) {
    return;  // requests are counted from 1
  }
  // Relative to the requests already counted: after 3 requests, nth = 2 makes request 5 fail.
  failing_[Index(kind)].insert(counts_[Index(kind)] + nth);
}

bool FaultPlan::NextAllocationFails(AllocationKind kind) {
  // Counted before the check, so a request that is made to fail still uses up its number.
  uint64_t request = ++counts_[Index(kind)];
  auto& failing = failing_[Index(kind)];
  auto it = failing.find(request);
  if (it == failing.end()) {
    return false;
  }
  failing.erase(it);
  return true;
}

bool FaultPlan::LookupFails(const EFI_GUID& guid) const {
  // Unlike a planned allocation failure, a match is not used up; the lookup keeps failing.
  for (const EFI_GUID& failed : failed_lookups_) {
    if (SameGuid(failed, guid)) {
      return true;
    }
  }
  return false;
}

bool ValidBootMemoryType(uint32_t type) {
  // Types from EfiMaxMemoryType up to 0x6fffffff are refused.
  return (type < EfiMaxMemoryType && type != EfiConventionalMemory) || type >= 0x70000000u;
}

PlatformCore::PlatformCore()
    : boot_region(kBootPagesBase, kBootPagesSize, PROT_READ | PROT_WRITE),
      smram_region(kSmramBase, kSmramSize, PROT_READ | PROT_WRITE),
      comm_region(kCommBase, kCommSize, PROT_READ | PROT_WRITE),
      comm_guard(kCommGuardPage, kPageSize, PROT_NONE),
      boot_pages(kBootPagesBase, kBootPagesSize / kPageSize),
      boot_pool(boot_pages),
      smram_pages(kSmramBase, kSmramSize / kPageSize),
      smram_pool(smram_pages) {}

bool PlatformCore::InsideSmram(uint64_t address, uint64_t length) const {
  if (length == 0) {
    return address >= kSmramBase && address - kSmramBase < kSmramSize;
  }
  // The length test comes first so that the subtraction cannot underflow; address + length is
  // never formed, so it cannot wrap.
  return address >= kSmramBase && length <= kSmramSize && address - kSmramBase <= kSmramSize - length;
}

// Overflow-safe: a range that wraps past the top of the address space overlaps everything above its
// start, SMRAM included when SMRAM lies there.
bool PlatformCore::OverlapsSmram(uint64_t address, uint64_t length) const {
  const uint64_t smram_last = kSmramBase + kSmramSize - 1;
  if (length == 0) {
    return address >= kSmramBase && address <= smram_last;
  }
  // Using the last byte lets a range end exactly at the top: 0xfffffffffffffff0 with length 0x10
  // does not wrap, while length 0x20 gives last = 0xf.
  uint64_t last = address + (length - 1);
  if (last < address) {
    return smram_last >= address || last >= kSmramBase;  // it wraps: [address, 2^64) and [0, last]
  }
  return address <= smram_last && last >= kSmramBase;
}

}  // namespace s3sim
