// SPDX-License-Identifier: BSD-2-Clause
// A save hook for the driver's hook-list test. It is built into one variant of the driver and leaves its
// trace in two dynamic build settings, which the test reads back through the platform's PCD database.
#ifndef SATA_S3_TESTS_HOOKS_DRIVER_TEST_SAVE_HOOK_H_
#define SATA_S3_TESTS_HOOKS_DRIVER_TEST_SAVE_HOOK_H_

// Token numbers no module of the platform uses.
#define DRIVER_TEST_HOOK_CALLS_TOKEN 0x7E5701      // number of calls so far
#define DRIVER_TEST_HOOK_LOCATION_TOKEN 0x7E5702   // Bus << 16 | Device << 8 | Function of the last call

#endif  // SATA_S3_TESTS_HOOKS_DRIVER_TEST_SAVE_HOOK_H_
