// SPDX-License-Identifier: BSD-2-Clause
// Fixed mappings of the host platform's physical memory. MAP_FIXED_NOREPLACE makes a clash with a mapping
// the host already has (a library, the heap, a sanitizer's shadow) fail loudly instead of silently
// replacing it.
#include "sim/memory/PhysicalMemory.h"
#include "sim/memory/Violations.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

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

// Maps the region at its fixed address from a memory file, and the file a second time wherever the kernel
// likes, readable and writable; the second mapping, or nullptr (nothing left mapped) where the kernel gives
// no memory file that may hold code. Throws when the fixed address is taken.
uint8_t* MapShared(uint64_t base, uint64_t size, int prot) {
  const int fd = CodeCapableMemoryFile(size);
  if (fd < 0) return nullptr;
  void* wanted = Phys<void>(base);
  void* got = mmap(wanted, size, prot, MAP_SHARED | MAP_FIXED_NOREPLACE, fd, 0);
  const int error = errno;
  void* alias = got == wanted ? mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) : MAP_FAILED;
  close(fd);  // the mappings keep the file
  if (got != wanted) {
    if (got != MAP_FAILED) {
      munmap(got, size);  // a kernel older than 4.17 took the address as a hint
      ThrowMapFailure(base, size, "the address is taken");
    }
    if (error == EEXIST) ThrowMapFailure(base, size, std::strerror(error));
    return nullptr;
  }
  // The loader maps code into such a region: a policy that runs no code from memory files means private
  // memory instead.
  const bool runs_code = alias != MAP_FAILED && mprotect(wanted, kPageSize, PROT_READ | PROT_EXEC) == 0 &&
                         mprotect(wanted, kPageSize, prot) == 0;
  if (!runs_code) {
    if (alias != MAP_FAILED) munmap(alias, size);
    munmap(wanted, size);
    return nullptr;
  }
  return static_cast<uint8_t*>(alias);
}

}  // namespace

MappedRegion::MappedRegion(uint64_t base, uint64_t size, int prot, RegionBacking backing) : base_(base), size_(size) {
  if (size == 0 || base % kPageSize != 0 || size % kPageSize != 0) {
    throw std::invalid_argument("region at " + HexString(base) + " of " + HexString(size) +
                                " bytes is not a non-empty whole number of pages");
  }
  SharedRegion* slot = nullptr;
  for (SharedRegion& region : g_shared) {
    if (slot == nullptr && region.alias == nullptr) slot = &region;
  }
  if (backing == RegionBacking::kShared && slot != nullptr) {
    alias_ = MapShared(base, size, prot);
    if (alias_ != nullptr) {
      *slot = {base, size, alias_};
      return;
    }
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

bool DropPages(uint64_t address, uint64_t length) {
  if (length == 0 || SharedRegionOf(address, length) == nullptr) return false;
  return madvise(Phys<void>(address), length, MADV_DONTNEED) == 0;
}

uint8_t* AlwaysOpenAlias(uint64_t address, uint64_t length) {
  const SharedRegion* region = SharedRegionOf(address, length);
  return region == nullptr ? nullptr : region->alias + (address - region->base);
}

}  // namespace s3sim
