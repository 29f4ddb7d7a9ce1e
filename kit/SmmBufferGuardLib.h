// SPDX-License-Identifier: BSD-2-Clause
// The platform's buffer guard, looked up once as the last library initialiser and never again. Every
// module built from the kit carries the lookup; the driver reads mBufferGuard to approve its command
// buffers and the ranges of its memory-write records.
#ifndef SATA_S3_KIT_SMM_BUFFER_GUARD_LIB_H_
#define SATA_S3_KIT_SMM_BUFFER_GUARD_LIB_H_

#include "Uefi.h"

extern "C" {
// The guard's interface, or NULL when it was not in the SMM protocol database at the lookup. A guard
// installed later is never seen.
extern SMM_BUFFER_GUARD_PROTOCOL *mBufferGuard;

// The buffer-guard lookup library's initialiser: SmmLocateProtocol of gSmst into mBufferGuard, NULL on an
// error status or without gSmst.
EFI_STATUS SmmBufferGuardLookupInitialize(VOID);
}

#endif  // SATA_S3_KIT_SMM_BUFFER_GUARD_LIB_H_
