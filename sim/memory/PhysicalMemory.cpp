// SPDX-License-Identifier: BSD-2-Clause
// Fixed mappings of the host platform's physical memory. MAP_FIXED_NOREPLACE makes a clash with a mapping
// the host already has (a library, the heap, a sanitizer's shadow) fail loudly instead of silently
// replacing it.
#include "sim/memory/PhysicalMemory.h"
#include "sim/memory/Violations.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

#ifndef MAP_FIXED_NOREPLACE
#define MAP_FIXED_NOREPLACE 0x100000
#endif

namespace s3sim {

MappedRegion::MappedRegion(uint64_t base, uint64_t size, int prot) : base_(base), size_(size) {
  if (size == 0 || base % kPageSize != 0 || size % kPageSize != 0) {
    throw std::invalid_argument("region at " + HexString(base) + " of " + HexString(size) +
                                " bytes is not a non-empty whole number of pages");
  }
  void* wanted = Phys<void>(base);
  void* got = mmap(wanted, size, prot, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE | MAP_NORESERVE, -1, 0);
  if (got == MAP_FAILED) {
    int error = errno;
    throw std::runtime_error("cannot map " + HexString(size) + " bytes at " + HexString(base) + ": " +
                             std::strerror(error));
  }
  if (got != wanted) {
    // A kernel older than 4.17 treats the flag as a hint and may place the mapping elsewhere.
    munmap(got, size);
    throw std::runtime_error("cannot map " + HexString(size) + " bytes at " + HexString(base) +
                             ": the address is taken");
  }
}

MappedRegion::~MappedRegion() { munmap(Phys<void>(base_), size_); }

}  // namespace s3sim
