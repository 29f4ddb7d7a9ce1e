// SPDX-License-Identifier: BSD-2-Clause
// Page bookkeeping of one memory region (the boot-service pages arena, SMRAM): which pages are free,
// which are allocated and with how many pages each allocation was made. Allocation is top-down, as a
// firmware core hands out memory, so an AllocateMaxAddress limit inside the region visibly matters.
#ifndef SATA_S3_SIM_MEMORY_PAGE_ARENA_H_
#define SATA_S3_SIM_MEMORY_PAGE_ARENA_H_

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace s3sim {

// The kinds of memory a module asks for, each counted and failed on its own (fault injection).
enum class AllocationKind { kBootPages, kBootPool, kSmmPool, kSmmPages };

struct PageAllocationView {
  uint64_t address = 0;
  uint64_t pages = 0;
  uint32_t memory_type = 0;  // the EFI_MEMORY_TYPE the allocation was made with
};

class PageArena {
 public:
  PageArena(uint64_t base, uint64_t pages);

  // The highest run of free pages whose last byte is at or below max_address; nullopt when none fits.
  std::optional<uint64_t> AllocateTopDown(uint64_t pages, uint64_t max_address, uint32_t memory_type);
  // Exactly [address, address + pages * 4 KiB); false when any of it is outside the region or taken.
  bool AllocateAt(uint64_t address, uint64_t pages, uint32_t memory_type);
  // Frees one whole allocation; false (nothing freed) unless an allocation starts at address with
  // exactly that many pages.
  bool Free(uint64_t address, uint64_t pages);

  bool IsAllocation(uint64_t address, uint64_t pages) const;
  // The memory type of the allocation that starts at address, when there is one.
  std::optional<uint32_t> AllocationType(uint64_t address) const;
  uint64_t base() const { return base_; }
  uint64_t end() const { return end_; }
  std::vector<PageAllocationView> Allocations() const;

 private:
  void Take(std::map<uint64_t, uint64_t>::iterator run, uint64_t address, uint64_t bytes);

  uint64_t base_;
  uint64_t end_;
  std::map<uint64_t, uint64_t> free_;  // start -> bytes, coalesced
  struct Allocation {
    uint64_t pages;
    uint32_t memory_type;
  };
  std::map<uint64_t, Allocation> allocated_;
};

}  // namespace s3sim

#endif  // SATA_S3_SIM_MEMORY_PAGE_ARENA_H_
