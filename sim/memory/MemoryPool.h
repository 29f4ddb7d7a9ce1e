// SPDX-License-Identifier: BSD-2-Clause
// Pool memory carved from a PageArena: small blocks from 64 KiB chunks by size class, large blocks on
// pages of their own. Every block is 16-byte aligned (the UEFI pool promises 8) and remembered, so that
// freeing something the pool never handed out is detected rather than corrupting the pool. Under
// AddressSanitizer every block is followed by a poisoned redzone at least one SMRAM descriptor wide, so
// that module code reading past the block it was given (a map counted past its end) is reported.
#ifndef SATA_S3_SIM_MEMORY_POOL_H_
#define SATA_S3_SIM_MEMORY_POOL_H_

#include <cstdint>
#include <map>
#include <optional>
#include <unordered_map>
#include <vector>

#include "sim/memory/PageArena.h"

namespace s3sim {

// Memory types the platform tags its own page runs with in an arena's bookkeeping.
inline constexpr uint32_t kPoolChunkMemoryType = 0xFFFFFFFFu;
inline constexpr uint32_t kPlatformMemoryType = 0xFFFFFFFEu;

class MemoryPool {
 public:
  explicit MemoryPool(PageArena& arena) : arena_(arena) {}

  std::optional<uint64_t> Allocate(uint64_t size);
  bool Free(uint64_t address);  // false when address is not a live block
  std::optional<uint64_t> BlockSize(uint64_t address) const;

 private:
  static constexpr uint64_t kGranule = 16;
  static constexpr uint64_t kLargeBlock = 2048;
  static constexpr uint64_t kChunkPages = 16;

  PageArena& arena_;
  struct Block {
    uint64_t size;      // as asked
    uint64_t capacity;  // size class, or whole pages for a large block
    bool large;
  };
  std::unordered_map<uint64_t, Block> blocks_;
  std::map<uint64_t, std::vector<uint64_t>> free_lists_;  // capacity -> free small blocks
  uint64_t chunk_next_ = 0;
  uint64_t chunk_end_ = 0;
};

}  // namespace s3sim

#endif  // SATA_S3_SIM_MEMORY_POOL_H_
