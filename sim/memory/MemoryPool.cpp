// SPDX-License-Identifier: BSD-2-Clause
#include "sim/memory/MemoryPool.h"

#include "sim/memory/PhysicalMemory.h"

#if defined(__SANITIZE_ADDRESS__)
#define SATA_S3_POOL_REDZONES 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SATA_S3_POOL_REDZONES 1
#endif
#endif
#ifdef SATA_S3_POOL_REDZONES
#include <sanitizer/asan_interface.h>
#endif

namespace s3sim {
namespace {

#ifdef SATA_S3_POOL_REDZONES
constexpr uint64_t kRedzone = 32;  // one EFI_SMRAM_DESCRIPTOR
// Opens the first size bytes and poisons the rest of the capacity, so the rounding slack is
// guarded as well as the redzone.
void Expose(uint64_t address, uint64_t size, uint64_t capacity) {
  ASAN_UNPOISON_MEMORY_REGION(Phys<void>(address), size);
  ASAN_POISON_MEMORY_REGION(Phys<void>(address + size), capacity - size);
}
// Lifts the poison from the whole capacity, because a large block's pages go back to the arena and
// their next owner need not call Expose.
void Release(uint64_t address, uint64_t capacity) { ASAN_UNPOISON_MEMORY_REGION(Phys<void>(address), capacity); }
#else
constexpr uint64_t kRedzone = 0;
void Expose(uint64_t, uint64_t, uint64_t) {}
void Release(uint64_t, uint64_t) {}
#endif

}  // namespace

std::optional<uint64_t> MemoryPool::Allocate(uint64_t size) {
  if (size > (uint64_t{1} << 40)) {
    return std::nullopt;  // no region is that large; also keeps the rounding below from overflowing
  }
  // A request of 20 bytes gives 32 without redzones and 64 with them; a request of 0 still takes
  // one granule, so it gets an address of its own.
  uint64_t capacity = size == 0 ? kGranule : (size + kRedzone + kGranule - 1) & ~(kGranule - 1);
  if (capacity > kLargeBlock) {
    uint64_t pages = (capacity + kPageSize - 1) / kPageSize;
    auto address = arena_.AllocateTopDown(pages, ~uint64_t{0}, kPoolChunkMemoryType);
    if (!address) {
      return std::nullopt;
    }
    // The capacity is kept in whole pages so that Free can divide it back into the exact count the
    // arena demands.
    blocks_.emplace(*address, Block{size, pages * kPageSize, true});
    Expose(*address, size, pages * kPageSize);
    return address;
  }
  auto& free_list = free_lists_[capacity];
  uint64_t address = 0;
  if (!free_list.empty()) {
    address = free_list.back();
    free_list.pop_back();
  } else {
    // Both bounds start at 0, so the first small request lands here too. A failed refill leaves
    // them alone, and smaller requests can still use what remains.
    if (chunk_end_ - chunk_next_ < capacity) {
      auto chunk = arena_.AllocateTopDown(kChunkPages, ~uint64_t{0}, kPoolChunkMemoryType);
      if (!chunk) {
        return std::nullopt;
      }
      chunk_next_ = *chunk;
      chunk_end_ = *chunk + kChunkPages * kPageSize;
    }
    address = chunk_next_;
    chunk_next_ += capacity;
  }
  blocks_.emplace(address, Block{size, capacity, false});
  Expose(address, size, capacity);
  return address;
}

bool MemoryPool::Free(uint64_t address) {
  auto it = blocks_.find(address);
  if (it == blocks_.end()) {
    return false;
  }
  // Copied because the erase below invalidates the iterator.
  Block block = it->second;
  blocks_.erase(it);
  Release(address, block.capacity);
  if (block.large) {
    arena_.Free(address, block.capacity / kPageSize);
  } else {
    // Small blocks stay with the pool, filed by capacity so that a later request of the same class
    // can reuse them.
    free_lists_[block.capacity].push_back(address);
  }
  return true;
}

std::optional<uint64_t> MemoryPool::BlockSize(uint64_t address) const {
  auto it = blocks_.find(address);
  if (it == blocks_.end()) {
    return std::nullopt;
  }
  return it->second.size;
}

}  // namespace s3sim
