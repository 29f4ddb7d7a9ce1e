// SPDX-License-Identifier: BSD-2-Clause
// The test hook (see DriverTestSaveHook.h): counts its calls and keeps the location it was given.
#include "driver/SataS3Save.h"
#include "kit/PcdLib.h"
#include "tests/hooks/DriverTestSaveHook.h"

extern "C" VOID DriverTestSaveHook(UINT8 Bus, UINT8 Device, UINT8 Function) {
  LibPcdSet64(DRIVER_TEST_HOOK_CALLS_TOKEN, LibPcdGet64(DRIVER_TEST_HOOK_CALLS_TOKEN) + 1);
  LibPcdSet64(DRIVER_TEST_HOOK_LOCATION_TOKEN, ((UINT64)Bus << 16) | ((UINT64)Device << 8) | Function);
}
