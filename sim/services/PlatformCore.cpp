// SPDX-License-Identifier: BSD-2-Clause
#include "sim/services/PlatformCore.h"

#include <sys/mman.h>

#include <cstring>
#include <string>

#include "sim/services/ProtocolDatabase.h"

namespace s3sim {

void FaultPlan::FailAllocation(AllocationKind kind, uint64_t nth) {
  if (nth == 0) {
    return;  // requests are counted from 1
  }
  // nth counts from now, while the set holds absolute numbers: with 5 requests already counted,
  // nth 2 stores 7. Asking twice for the same request still fails it once, because the count never
  // comes back to that number.
  failing_[Index(kind)].insert(counts_[Index(kind)] + nth);
}

bool FaultPlan::NextAllocationFails(AllocationKind kind) {
  uint64_t request = ++counts_[Index(kind)];
  auto& failing = failing_[Index(kind)];
  auto it = failing.find(request);
  if (it == failing.end()) {
    return false;
  }
  failing.erase(it);
  return true;
}

// A failed lookup is not used up, unlike a failed allocation: it applies to every later lookup of
// the GUID. The first status given for a GUID wins.
std::optional<EFI_STATUS> FaultPlan::LookupFailure(const EFI_GUID& guid) const {
  for (const FailedLookup& failed : failed_lookups_) {
    if (SameGuid(failed.guid, guid)) {
      return failed.status;
    }
  }
  return std::nullopt;
}

bool ValidBootMemoryType(uint32_t type) {
  return (type < EfiMaxMemoryType && type != EfiConventionalMemory) || type >= 0x70000000u;
}

namespace {

// The communication area for a new platform. A process's first platforms map their own, as every region
// is; from the kKeptFrom-th on (a process that goes on building them: a test program, a fuzz harness with
// a platform per input) one is kept for the process in shared memory, cleared for each platform: its pages
// stay mapped between platforms rather than being faulted in and unmapped each time, and the access trap
// reaches them through the shared region's second mapping rather than the process's memory file.
MappedRegion& CommunicationArea(std::unique_ptr<MappedRegion>& own) {
  static constexpr unsigned kKeptFrom = 4;
  static unsigned made = 0;
  static MappedRegion* kept = nullptr;
  if (kept == nullptr && ++made == kKeptFrom) {
    auto region = std::make_unique<MappedRegion>(kCommBase, kCommSize, PROT_READ | PROT_WRITE);
    if (!region->MoveToSharedMemory(PROT_READ | PROT_WRITE)) {
      own = std::move(region);  // no memory file to keep it in: private per platform, as before
      return *own;
    }
    kept = region.release();
  }
  if (kept == nullptr) {
    own = std::make_unique<MappedRegion>(kCommBase, kCommSize, PROT_READ | PROT_WRITE);
    return *own;
  }
  std::memset(Phys<void>(kCommBase), 0, kCommSize);  // as a new mapping reads
  return *kept;
}

}  // namespace

PlatformCore::PlatformCore()
    : boot_region(kBootPagesBase, kBootPagesSize, PROT_READ | PROT_WRITE),
      smram_region(kSmramBase, kSmramSize, PROT_READ | PROT_WRITE),
      comm_region(CommunicationArea(own_comm_region)),
      comm_guard(kCommGuardPage, kPageSize, PROT_NONE),
      boot_pages(kBootPagesBase, kBootPagesSize / kPageSize),
      boot_pool(boot_pages),
      smram_pages(kSmramBase, kSmramSize / kPageSize),
      smram_pool(smram_pages),
      gate(violations),
      calls(*this),
      fault_handler(gate, calls),
      smm(gate) {
  gate.AddSpan(kSmramBase, kSmramSize, &smram_region);
}

namespace {

// The subtractions follow the checks that keep them from wrapping. With base 0x1000 and size
// 0x1000, address 0x1F00 and length 0x200 compare 0xF00 with 0xE00 and are outside. An empty range
// counts as its one address.
bool Within(uint64_t base, uint64_t size, uint64_t address, uint64_t length) {
  if (length == 0) {
    return address >= base && address - base < size;
  }
  return address >= base && length <= size && address - base <= size - length;
}

// Overflow-safe: both ranges as [first, last]; a range that wraps past the top of the address space
// covers [address, 2^64) and [0, last].
bool Shares(uint64_t base, uint64_t size, uint64_t address, uint64_t length) {
  const uint64_t region_last = base + size - 1;
  uint64_t last = length == 0 ? address : address + (length - 1);
  if (last < address) {
    // Address 0xFFFFFFFFFFFFFF00 with length 0x200 gives last 0xFF: the region is hit if it
    // reaches up to address or starts at or below 0xFF.
    return region_last >= address || last >= base;
  }
  return address <= region_last && last >= base;
}

}  // namespace

bool PlatformCore::InsideSmram(uint64_t address, uint64_t length) const {
  if (Within(kSmramBase, kSmramSize, address, length)) {
    return true;
  }
  for (const Range& range : host_image_ranges) {
    if (Within(range.address, range.length, address, length)) {
      return true;
    }
  }
  return false;
}

EFI_STATUS PlatformCore::AllocateModulePool(MemoryPool& pool, AllocationKind kind, UINTN size, VOID** buffer) {
  if (faults.NextAllocationFails(kind)) {
    return EFI_OUT_OF_RESOURCES;
  }
  auto address = pool.Allocate(size);
  if (!address) {
    return EFI_OUT_OF_RESOURCES;
  }
  *buffer = Phys<void>(*address);
  FillNewAllocation(*address, size);
  module_pool_blocks[*address] = kind;
  return EFI_SUCCESS;
}

void FillNewAllocation(uint64_t address, uint64_t length) {
  std::memset(Phys<void>(address), kNewAllocationFill, length);
}

EFI_STATUS PlatformCore::FreeModulePool(MemoryPool& pool, const char* pool_name, VOID* buffer) {
  if (buffer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (!pool.Free(AddressOf(buffer))) {
    violations.Record(std::string("module freed ") + pool_name + " at " + HexString(AddressOf(buffer)) +
                      ", which is not a live " + pool_name + " block");
    return EFI_INVALID_PARAMETER;
  }
  module_pool_blocks.erase(AddressOf(buffer));
  return EFI_SUCCESS;
}

EFI_STATUS PlatformCore::LocateProtocol(ProtocolDatabase& database, const EFI_GUID* protocol, VOID* registration,
                                        VOID** interface) {
  if (protocol == nullptr || interface == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // Checked ahead of the registration form, so a failed GUID also fails lookups by key and leaves
  // that registration's queue untouched.
  if (const std::optional<EFI_STATUS> failure = faults.LookupFailure(*protocol)) {
    *interface = nullptr;
    return *failure;
  }
  if (registration != nullptr) {
    // With a key, the registration decides which protocol is searched; the GUID passed in served
    // just for the failure check above.
    return database.LocateNext(registration, interface);
  }
  return database.Locate(*protocol, interface);
}

bool PlatformCore::OverlapsSmram(uint64_t address, uint64_t length) const {
  if (Shares(kSmramBase, kSmramSize, address, length)) {
    return true;
  }
  for (const Range& range : host_image_ranges) {
    if (Shares(range.address, range.length, address, length)) {
      return true;
    }
  }
  return false;
}

}  // namespace s3sim
