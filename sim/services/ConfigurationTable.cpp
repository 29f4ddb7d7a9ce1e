// SPDX-License-Identifier: BSD-2-Clause
#include "sim/services/ConfigurationTable.h"

#include <cstring>

#include "sim/memory/PhysicalMemory.h"
#include "sim/services/ProtocolDatabase.h"

namespace s3sim {

ConfigurationTable::ConfigurationTable(MemoryPool& pool, UINTN* count, EFI_CONFIGURATION_TABLE** entries,
                                       std::function<void()> changed)
    : pool_(pool), count_(count), entries_(entries), changed_(std::move(changed)) {
  *count_ = 0;
  *entries_ = nullptr;
}

ConfigurationTable::~ConfigurationTable() {
  // Reads through the owner's field, so the owning table and the pool must both outlive this
  // object.
  if (*entries_ != nullptr) {
    pool_.Free(AddressOf(*entries_));
  }
}

EFI_STATUS ConfigurationTable::Install(const EFI_GUID* guid, void* table) {
  if (guid == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_CONFIGURATION_TABLE* entries = *entries_;
  UINTN count = *count_;
  for (UINTN i = 0; i < count; ++i) {
    if (!SameGuid(entries[i].VendorGuid, *guid)) {
      continue;
    }
    if (table != nullptr) {
      entries[i].VendorTable = table;
    } else {
      // Removing index 1 of 4 moves two entries down, clears slot 3 and leaves a count of 3; the
      // capacity stays.
      std::memmove(&entries[i], &entries[i + 1], (count - i - 1) * sizeof(EFI_CONFIGURATION_TABLE));
      std::memset(&entries[count - 1], 0, sizeof(EFI_CONFIGURATION_TABLE));
      *count_ = count - 1;
    }
    if (changed_) {
      changed_();
    }
    return EFI_SUCCESS;
  }
  if (table == nullptr) {
    return EFI_NOT_FOUND;
  }
  if (count == capacity_) {
    UINTN capacity = capacity_ == 0 ? 8 : capacity_ * 2;
    // Growth goes 8, 16, 32. Allocating before anything is changed leaves the table intact when
    // the pool is exhausted.
    auto address = pool_.Allocate(capacity * sizeof(EFI_CONFIGURATION_TABLE));
    if (!address) {
      return EFI_OUT_OF_RESOURCES;
    }
    auto* grown = Phys<EFI_CONFIGURATION_TABLE>(*address);
    std::memset(grown, 0, capacity * sizeof(EFI_CONFIGURATION_TABLE));
    if (entries != nullptr) {
      std::memcpy(grown, entries, count * sizeof(EFI_CONFIGURATION_TABLE));
      // Growing moves the array, so an entry pointer taken before this call is stale afterwards.
      pool_.Free(AddressOf(entries));
    }
    entries = grown;
    capacity_ = capacity;
    *entries_ = grown;
  }
  entries[count].VendorGuid = *guid;
  entries[count].VendorTable = table;
  *count_ = count + 1;
  if (changed_) {
    changed_();
  }
  return EFI_SUCCESS;
}

}  // namespace s3sim
