// SPDX-License-Identifier: BSD-2-Clause
// Fixed mappings of the host platform's physical memory. MAP_FIXED_NOREPLACE makes a clash with a mapping
// the host already has (a library, the heap, a sanitizer's shadow) fail loudly instead of silently
// replacing it.
#include "sim/memory/PhysicalMemory.h"
#include "sim/memory/Violations.h"

#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#ifndef MAP_FIXED_NOREPLACE
#define MAP_FIXED_NOREPLACE 0x100000
#endif

#ifndef MFD_EXEC
#define MFD_EXEC 0x0010U  // a memory file whose mappings may hold code (Linux 6.3 on; older kernels need no flag)
#endif

namespace s3sim {
namespace {

// The shared regions that exist now, read by AlwaysOpenAlias in signal context: a fixed table, filled
// before a region's first use and emptied before it goes.
struct SharedRegion {
  uint64_t base = 0;
  uint64_t size = 0;
  uint8_t* alias = nullptr;
};
constexpr size_t kMaxSharedRegions = 4;
SharedRegion g_shared[kMaxSharedRegions];

const SharedRegion* SharedRegionOf(uint64_t address, uint64_t length) {
  for (const SharedRegion& region : g_shared) {
    if (region.alias != nullptr && address >= region.base && length <= region.size &&
        address - region.base <= region.size - length) {
      return &region;
    }
  }
  return nullptr;
}

// A memory file of `size` bytes that may hold code, or -1 where the kernel gives none (then the region is
// private memory, which serves as well, only dearer to protect).
int CodeCapableMemoryFile(uint64_t size) {
  int fd = memfd_create("s3sim-region", MFD_CLOEXEC | MFD_EXEC);
  if (fd < 0 && errno == EINVAL) fd = memfd_create("s3sim-region", MFD_CLOEXEC);
  if (fd < 0) return -1;
  if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

[[noreturn]] void ThrowMapFailure(uint64_t base, uint64_t size, const std::string& why) {
  throw std::runtime_error("cannot map " + HexString(size) + " bytes at " + HexString(base) + ": " + why);
}

}  // namespace

MappedRegion::MappedRegion(uint64_t base, uint64_t size, int prot) : base_(base), size_(size) {
  if (size == 0 || base % kPageSize != 0 || size % kPageSize != 0) {
    throw std::invalid_argument("region at " + HexString(base) + " of " + HexString(size) +
                                " bytes is not a non-empty whole number of pages");
  }
  void* wanted = Phys<void>(base);
  void* got = mmap(wanted, size, prot, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE | MAP_NORESERVE, -1, 0);
  if (got == MAP_FAILED) {
    int error = errno;
    ThrowMapFailure(base, size, std::strerror(error));
  }
  if (got != wanted) {
    // A kernel older than 4.17 treats the flag as a hint and may place the mapping elsewhere.
    munmap(got, size);
    ThrowMapFailure(base, size, "the address is taken");
  }
}

MappedRegion::~MappedRegion() {
  if (alias_ != nullptr) {
    for (SharedRegion& region : g_shared) {
      if (region.alias == alias_) region = {};
    }
    munmap(alias_, size_);
  }
  munmap(Phys<void>(base_), size_);
}

uint64_t MappedRegion::ResidentPages() const {
  std::vector<unsigned char> resident(size_ / kPageSize);
  if (mincore(Phys<void>(base_), size_, resident.data()) != 0) return 0;
  uint64_t pages = 0;
  for (unsigned char page : resident) pages += page & 1;
  return pages;
}

// The file is filled from the resident pages (the others read as zero in both), checked to be a file whose
// mappings may run code (the loader maps code into the region), then mapped over the region in one call.
bool MappedRegion::MoveToSharedMemory(int prot) {
  if (alias_ != nullptr) return true;
  SharedRegion* slot = nullptr;
  for (SharedRegion& region : g_shared) {
    if (slot == nullptr && region.alias == nullptr) slot = &region;
  }
  const int fd = slot != nullptr ? CodeCapableMemoryFile(size_) : -1;
  if (fd < 0) return false;
  void* alias = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  bool filled = alias != MAP_FAILED && mprotect(alias, kPageSize, PROT_READ | PROT_EXEC) == 0 &&
                mprotect(alias, kPageSize, PROT_READ | PROT_WRITE) == 0;
  std::vector<unsigned char> resident(size_ / kPageSize);
  filled = filled && mincore(Phys<void>(base_), size_, resident.data()) == 0;
  for (uint64_t page = 0; filled && page < resident.size();) {
    uint64_t end = page;
    while (end < resident.size() && (resident[end] & 1) != 0) ++end;
    for (uint64_t at = page * kPageSize; filled && at < end * kPageSize;) {
      // A page the region's protection closes cannot be read: the move is then not made. The system call
      // itself, not its library wrapper: a sanitizer's wrapper would check the bytes, and the pools keep
      // their free blocks poisoned.
      const ssize_t wrote = syscall(SYS_pwrite64, fd, Phys<void>(base_ + at), end * kPageSize - at,
                                    static_cast<off_t>(at));
      filled = wrote > 0;
      at += wrote > 0 ? static_cast<uint64_t>(wrote) : 0;
    }
    page = end + 1;
  }
  if (!filled) {
    if (alias != MAP_FAILED) munmap(alias, size_);
    close(fd);
    return false;
  }
  void* got = mmap(Phys<void>(base_), size_, prot, MAP_SHARED | MAP_FIXED, fd, 0);
  const int error = errno;
  close(fd);  // the mappings keep the file
  if (got != Phys<void>(base_)) {
    munmap(alias, size_);
    ThrowMapFailure(base_, size_, std::string("the region's memory file cannot take its place: ") + std::strerror(error));
  }
  alias_ = static_cast<uint8_t*>(alias);
  *slot = {base_, size_, alias_};
  return true;
}

bool DropPages(uint64_t address, uint64_t length) {
  if (length == 0 || SharedRegionOf(address, length) == nullptr) return false;
  return madvise(Phys<void>(address), length, MADV_DONTNEED) == 0;
}

uint8_t* AlwaysOpenAlias(uint64_t address, uint64_t length) {
  const SharedRegion* region = SharedRegionOf(address, length);
  return region == nullptr ? nullptr : region->alias + (address - region->base);
}

namespace {

// The read aliases, read in signal context: fixed tables, changed only outside the trap's handler.
struct ReadAliasRange {
  uint64_t base = 0;
  uint64_t size = 0;
  const uint8_t* every_page = nullptr;
  bool complete = true;  // every page without an alias of its own holds every_page
};
struct PageReadAlias {
  uint64_t page = 0;
  const uint8_t* view = nullptr;
};
ReadAliasRange g_read_range;
PageReadAlias g_page_aliases[kMaxPageReadAliases];

}  // namespace

void SetReadAliasRange(uint64_t base, uint64_t size, const uint8_t* every_page) {
  g_read_range = {};
  for (PageReadAlias& alias : g_page_aliases) alias = {};
  if (every_page != nullptr) g_read_range = {base, size, every_page, true};
}

void SetPageReadAlias(uint64_t page, const uint8_t* view) {
  for (PageReadAlias& alias : g_page_aliases) {
    if (alias.view == nullptr || alias.page == page) {
      alias = {page, view};
      return;
    }
  }
  g_read_range.complete = false;
}

void ClearPageReadAlias(uint64_t page) {
  for (PageReadAlias& alias : g_page_aliases) {
    if (alias.view != nullptr && alias.page == page) alias = {};
  }
}

const uint8_t* ReadAlias(uint64_t address, uint64_t length) {
  if (const uint8_t* shared = AlwaysOpenAlias(address, length)) return shared;
  const uint64_t page = address & ~(kPageSize - 1);
  if (length == 0 || g_read_range.every_page == nullptr || address < g_read_range.base ||
      address - g_read_range.base >= g_read_range.size || length > kPageSize - (address - page)) {
    return nullptr;
  }
  for (const PageReadAlias& alias : g_page_aliases) {
    if (alias.view != nullptr && alias.page == page) return alias.view + (address - page);
  }
  return g_read_range.complete ? g_read_range.every_page + (address - page) : nullptr;
}

}  // namespace s3sim
