// SPDX-License-Identifier: BSD-2-Clause
// The store-only module's entry (see StoreOnlyModule.h).
#include "Uefi.h"
#include "resume/LockBoxLib.h"
#include "tests/modules/StoreOnlyModule.h"

// The save takes an address, so the constant needs storage of its own; the UINT64 type fixes the
// saved length at 8 bytes.
static UINT64 mStoreOnlyModuleData = STORE_ONLY_MODULE_DATA;

extern "C" EFI_STATUS EFIAPI StoreOnlyModuleEntryPoint(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable) {
  (VOID)ImageHandle;
  (VOID)SystemTable;
  return SaveLockBox(&gStoreOnlyModuleLockBoxGuid, &mStoreOnlyModuleData, sizeof(mStoreOnlyModuleData));
}
