// SPDX-License-Identifier: BSD-2-Clause
// A test module that links one library above the kit, the LockBox store, and no boot-script library: its
// entry saves one LockBox, STORE_ONLY_MODULE_DATA under gStoreOnlyModuleLockBoxGuid, and returns the
// status. It shows that an image's library chains hold the libraries it links and no others.
#ifndef SATA_S3_TESTS_MODULES_STORE_ONLY_MODULE_H_
#define SATA_S3_TESTS_MODULES_STORE_ONLY_MODULE_H_

#include "Base.h"

// 6F1D5B0E-29C4-4A8B-9E53-0C7A2D4E8B61
static CONST EFI_GUID gStoreOnlyModuleLockBoxGuid = {
    0x6F1D5B0E, 0x29C4, 0x4A8B, {0x9E, 0x53, 0x0C, 0x7A, 0x2D, 0x4E, 0x8B, 0x61}};

#define STORE_ONLY_MODULE_DATA 0x0123456789ABCDEFULL  // eight bytes the test finds in the LockBox again

#endif  // SATA_S3_TESTS_MODULES_STORE_ONLY_MODULE_H_
