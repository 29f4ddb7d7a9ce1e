// SPDX-License-Identifier: BSD-2-Clause
// A configuration table kept the way a core keeps it: an array of {VendorGuid, VendorTable} in platform
// memory (the boot pool for the system table, SMRAM for the SMST) whose address and entry count are
// published in the owning table's two fields. Installing a present GUID replaces its table; a NULL table
// removes the entry (EFI_NOT_FOUND when absent) and closes the gap, keeping the order of the others.
#ifndef SATA_S3_SIM_SERVICES_CONFIGURATION_TABLE_H_
#define SATA_S3_SIM_SERVICES_CONFIGURATION_TABLE_H_

#include <functional>

#include "Uefi.h"
#include "sim/memory/MemoryPool.h"

namespace s3sim {

class ConfigurationTable {
 public:
  // count and entries are the owning table's fields; changed is called after every change (to reseal
  // a table header).
  ConfigurationTable(MemoryPool& pool, UINTN* count, EFI_CONFIGURATION_TABLE** entries,
                     std::function<void()> changed = {});
  ~ConfigurationTable();
  ConfigurationTable(const ConfigurationTable&) = delete;
  ConfigurationTable& operator=(const ConfigurationTable&) = delete;

  EFI_STATUS Install(const EFI_GUID* guid, void* table);

 private:
  MemoryPool& pool_;
  UINTN* count_;
  EFI_CONFIGURATION_TABLE** entries_;
  std::function<void()> changed_;
  UINTN capacity_ = 0;
};

}  // namespace s3sim

#endif  // SATA_S3_SIM_SERVICES_CONFIGURATION_TABLE_H_
