// SPDX-License-Identifier: BSD-2-Clause
// sim/memory/: the machine's memory. The fixed regions identity-mapped below 2 GiB (boot-service pages,
// SMRAM, the communication area), the page arena and the pools carved from them, and the gate that closes
// SMRAM to code outside SMM after the lock. Also the violation log every part of the platform writes into.
// Includes no other room.
//
// The host platform's physical memory: fixed regions identity-mapped into the process below 2 GiB, so
// firmware dereferences physical addresses as it would on the machine. Every region is mapped with
// MAP_FIXED_NOREPLACE (a clash fails instead of replacing a host mapping) and stays below the
// AddressSanitizer shadow, which starts just above 2 GiB.
//
//   0x10000000 +----------------------------+
//              | boot-service pages (64 MiB) |  EfiReservedMemoryType and boot pool
//   0x14000000 +----------------------------+
//   0x20000000 +----------------------------+
//              | SMRAM / TSEG (32 MiB)       |  SMM pool, SMM pages, loaded images
//   0x22000000 +----------------------------+
//   0x30000000 +----------------------------+
//              | communication area (64 KiB) |  SMM communication buffers, outside SMRAM
//   0x30010000 | guard page (no access)      |  an over-read of a flush-placed buffer faults here
//   0x30011000 +----------------------------+
//   0x60000000 +----------------------------+
//              | PCI Express window (256 MiB)|  256 buses x 32 devices x 8 functions x 4 KiB
//   0x70000000 +----------------------------+
#ifndef SATA_S3_SIM_MEMORY_PHYSICAL_MEMORY_H_
#define SATA_S3_SIM_MEMORY_PHYSICAL_MEMORY_H_

#include <cstddef>
#include <cstdint>

namespace s3sim {

inline constexpr uint64_t kPageSize = 0x1000;

inline constexpr uint64_t kBootPagesBase = 0x10000000;
inline constexpr uint64_t kBootPagesSize = 64ull << 20;

inline constexpr uint64_t kSmramBase = 0x20000000;
inline constexpr uint64_t kSmramSize = 32ull << 20;

inline constexpr uint64_t kCommBase = 0x30000000;
inline constexpr uint64_t kCommSize = 64ull << 10;
inline constexpr uint64_t kCommGuardPage = kCommBase + kCommSize;

inline constexpr uint64_t kPciExpressBase = 0x60000000;
inline constexpr uint64_t kPciExpressSize = 256ull << 20;

static_assert(kPciExpressBase + kPciExpressSize <= 0x7fff8000,
              "every region must stay below AddressSanitizer's shadow memory");

// One mapped region; unmapped when destroyed. Throws std::runtime_error when the fixed address is taken.
//
// A region starts as private memory. One whose protection changes often while it holds much (SMRAM, closed
// after every SMI) can move into a memory file mapped shared at the same address: its pages can then leave
// the page tables (DropPages) and come back on the next touch with their contents, so that a protection
// change costs what was touched since rather than everything the region holds; and a second mapping of the
// file reaches them whatever the first one's protection (AlwaysOpenAlias).
class MappedRegion {
 public:
  MappedRegion(uint64_t base, uint64_t size, int prot);
  ~MappedRegion();
  MappedRegion(const MappedRegion&) = delete;
  MappedRegion& operator=(const MappedRegion&) = delete;

  uint64_t base() const { return base_; }
  uint64_t size() const { return size_; }
  bool Contains(uint64_t address, uint64_t length) const {
    return address >= base_ && length <= size_ && address - base_ <= size_ - length;
  }

  // The pages of the region that hold memory (touched since it was mapped). Meant for a private region: of a
  // shared one it counts the file's pages, whether the page tables hold them or not.
  uint64_t ResidentPages() const;
  // Moves the region into a memory file mapped shared at the same address, with `prot` over all of it
  // (finer protections are the caller's to restore), its bytes kept. False, the region as it was, where the
  // kernel gives no memory file that may hold code or a page of the region cannot be read; true at once
  // when the region is shared already. Throws std::runtime_error when the file cannot take the region's
  // place (its contents are then lost).
  bool MoveToSharedMemory(int prot);
  bool Shared() const { return alias_ != nullptr; }

 private:
  uint64_t base_;
  uint64_t size_;
  uint8_t* alias_ = nullptr;  // the second mapping of a shared region's file
};

// Takes the pages of [address, address + length) out of the page tables, keeping their contents, when the
// range lies in a shared region; false (nothing done) otherwise.
bool DropPages(uint64_t address, uint64_t length);

// The bytes at [address, address + length) through the second mapping of the shared region that holds them
// all, readable and writable whatever the protection of their own mapping; nullptr when no shared region
// holds them. Async-signal-safe: the access trap runs watched stores and loads through it.
uint8_t* AlwaysOpenAlias(uint64_t address, uint64_t length);

// Read-only stand-ins for pages that are not a shared region's but whose bytes the platform holds
// elsewhere as well: the PCI Express window, whose pages are either the absent-function image (all ones)
// or an attached function's page, which the platform also maps writable for itself. A range registered
// with SetReadAliasRange reads, page by page, as the page given to SetPageReadAlias for it, else as
// `every_page` (one page of bytes every other page of the range holds). Registering again replaces the
// range; nullptr clears it and every page alias. At most kMaxPageReadAliases pages: past that, pages of
// the range without an alias of their own have no stand-in (the range is marked incomplete), so a reader
// never takes `every_page` for a page that holds something else.
inline constexpr size_t kMaxPageReadAliases = 64;
void SetReadAliasRange(uint64_t base, uint64_t size, const uint8_t* every_page);
void SetPageReadAlias(uint64_t page, const uint8_t* view);
void ClearPageReadAlias(uint64_t page);
// The bytes at [address, address + length) readable whatever their mapping's protection: through a shared
// region's second mapping, or a read alias when the range lies within one page; nullptr otherwise.
// Async-signal-safe: the access trap runs watched loads through it.
const uint8_t* ReadAlias(uint64_t address, uint64_t length);

// Physical address to pointer: the identity map makes this a cast.
template <typename T>
T* Phys(uint64_t address) {
  return reinterpret_cast<T*>(static_cast<uintptr_t>(address));
}
inline uint64_t AddressOf(const void* pointer) { return reinterpret_cast<uintptr_t>(pointer); }

}  // namespace s3sim

#endif  // SATA_S3_SIM_MEMORY_PHYSICAL_MEMORY_H_
