// SPDX-License-Identifier: BSD-2-Clause
// Free runs are kept coalesced in address order; allocations remember their page count so that a free
// with a different count is refused instead of tearing a hole into a neighbour's memory.
#include "sim/memory/PageArena.h"

#include <iterator>

#include "sim/memory/PhysicalMemory.h"

namespace s3sim {

PageArena::PageArena(uint64_t base, uint64_t pages) : base_(base), end_(base + pages * kPageSize) {
  if (pages != 0) {
    free_.emplace(base_, pages * kPageSize);
  }
}

// Cuts the range out of one free run and puts back what is left on either side. The range must lie
// wholly inside the run. Taking 0x1000 bytes at 0x3000 from a run 0x1000-0x5000 leaves
// 0x1000-0x3000 and 0x4000-0x5000.
void PageArena::Take(std::map<uint64_t, uint64_t>::iterator run, uint64_t address, uint64_t bytes) {
  uint64_t run_start = run->first;
  uint64_t run_end = run->first + run->second;
  free_.erase(run);
  if (address > run_start) {
    free_.emplace(run_start, address - run_start);
  }
  if (address + bytes < run_end) {
    free_.emplace(address + bytes, run_end - (address + bytes));
  }
}

std::optional<uint64_t> PageArena::AllocateTopDown(uint64_t pages, uint64_t max_address, uint32_t memory_type) {
  // Bounding the count by the region first keeps the multiplication below from overflowing.
  if (pages == 0 || pages > (end_ - base_) / kPageSize) {
    return std::nullopt;
  }
  uint64_t bytes = pages * kPageSize;
  // The last usable byte is max_address; the allocation's end is the page boundary above it.
  uint64_t limit = max_address >= end_ - 1 ? end_ : (max_address + 1) & ~(kPageSize - 1);
  for (auto run = free_.rbegin(); run != free_.rend(); ++run) {
    uint64_t run_start = run->first;
    uint64_t run_end = run_start + run->second;
    // With max_address 0x12345 the limit is 0x12000, so one page from a run that spans it is
    // placed at 0x11000.
    uint64_t top = run_end < limit ? run_end : limit;
    // The first test guards the second: a run starting above the limit would make the subtraction
    // wrap.
    if (top <= run_start || top - run_start < bytes) {
      continue;
    }
    uint64_t address = top - bytes;
    // A reverse iterator's base is one element further on, so stepping back names the same run.
    // Take erases it, which is why the loop must not continue afterwards.
    Take(std::prev(run.base()), address, bytes);
    allocated_.emplace(address, Allocation{pages, memory_type});
    return address;
  }
  return std::nullopt;
}

bool PageArena::AllocateAt(uint64_t address, uint64_t pages, uint32_t memory_type) {
  if (pages == 0 || address % kPageSize != 0 || address < base_ || address >= end_ ||
      pages > (end_ - address) / kPageSize) {
    return false;
  }
  uint64_t bytes = pages * kPageSize;
  // Finds the first run starting beyond address; the one before it is the only run that can
  // contain address.
  auto run = free_.upper_bound(address);
  if (run == free_.begin()) {
    return false;
  }
  --run;
  // Looking at one run is enough, since adjacent free runs are always merged.
  if (address + bytes > run->first + run->second) {
    return false;
  }
  Take(run, address, bytes);
  allocated_.emplace(address, Allocation{pages, memory_type});
  return true;
}

bool PageArena::IsAllocation(uint64_t address, uint64_t pages) const {
  auto it = allocated_.find(address);
  return it != allocated_.end() && it->second.pages == pages;
}

std::optional<uint32_t> PageArena::AllocationType(uint64_t address) const {
  auto it = allocated_.find(address);
  if (it == allocated_.end()) {
    return std::nullopt;
  }
  return it->second.memory_type;
}

bool PageArena::Free(uint64_t address, uint64_t pages) {
  auto it = allocated_.find(address);
  if (it == allocated_.end() || it->second.pages != pages) {
    return false;
  }
  allocated_.erase(it);
  uint64_t start = address;
  uint64_t bytes = pages * kPageSize;
  // The block itself is not in the free map, so this is the nearest run above it.
  auto next = free_.lower_bound(address);
  if (next != free_.end() && next->first == start + bytes) {
    bytes += next->second;
    // Keeps next valid, so that the step back below still reaches the run before the block.
    next = free_.erase(next);
  }
  if (next != free_.begin()) {
    auto prev = std::prev(next);
    // Freeing the page at 0x3000 between free runs 0x1000-0x3000 and 0x4000-0x5000 leaves the
    // single run 0x1000-0x5000.
    if (prev->first + prev->second == start) {
      start = prev->first;
      bytes += prev->second;
      free_.erase(prev);
    }
  }
  free_.emplace(start, bytes);
  return true;
}

// A snapshot in ascending address order, which is the map's own order.
std::vector<PageAllocationView> PageArena::Allocations() const {
  std::vector<PageAllocationView> views;
  views.reserve(allocated_.size());
  for (const auto& [address, allocation] : allocated_) {
    views.push_back({address, allocation.pages, allocation.memory_type});
  }
  return views;
}

}  // namespace s3sim
