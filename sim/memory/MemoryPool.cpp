/*
 * Allocate rounds a request up to a multiple of 16 bytes, and that capacity is also its size
 * class. A small block comes from its class's free list, else from the current chunk, else from a
 * new one, while a larger block gets whole arena pages. The record in blocks_ tells Free which way
 * a block goes back.
 */
#include "sim/memory/MemoryPool.h"

#include "sim/memory/PhysicalMemory.h"

namespace s3sim {

std::optional<uint64_t> MemoryPool::Allocate(uint64_t size) {
  if (size > (uint64_t{1} << 40)) {
    return std::nullopt;  // no region is that large; also keeps the rounding below from overflowing
  }
  // A request of 0 still gets a 16-byte block with an address of its own; 17 becomes 32.
  uint64_t capacity = size == 0 ? kGranule : (size + kGranule - 1) & ~(kGranule - 1);
  if (capacity > kLargeBlock) {
    uint64_t pages = (capacity + kPageSize - 1) / kPageSize;
    auto address = arena_.AllocateTopDown(pages, ~uint64_t{0}, kPoolChunkMemoryType);
    if (!address) {
      return std::nullopt;
    }
    blocks_.emplace(*address, Block{size, pages * kPageSize, true});
    return address;
  }
  auto& free_list = free_lists_[capacity];
  uint64_t address = 0;
  if (!free_list.empty()) {
    address = free_list.back();
    free_list.pop_back();
  } else {
    // Both bounds start at 0, so the first small request also takes a chunk here.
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
  return address;
}

bool MemoryPool::Free(uint64_t address) {
  auto it = blocks_.find(address);
  if (it == blocks_.end()) {
    return false;
  }
  Block block = it->second;
  blocks_.erase(it);
  if (block.large) {
    arena_.Free(address, block.capacity / kPageSize);
  } else {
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
