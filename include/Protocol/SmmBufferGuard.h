// SPDX-License-Identifier: BSD-2-Clause
// SMM_BUFFER_GUARD_PROTOCOL: the platform's approval of communication buffers and memory ranges. The
// driver uses the first two members only; both are plain functions that take no interface pointer.
#ifndef SATA_S3_PROTOCOL_SMM_BUFFER_GUARD_H_
#define SATA_S3_PROTOCOL_SMM_BUFFER_GUARD_H_

#include "Base.h"

typedef EFI_STATUS(EFIAPI *SMM_BUFFER_GUARD_VALIDATE_BUFFER)(IN VOID *Buffer, IN UINTN Size);
typedef EFI_STATUS(EFIAPI *SMM_BUFFER_GUARD_CHECK_RANGE)(IN UINT64 Address, IN UINTN Length);

typedef struct {
  SMM_BUFFER_GUARD_VALIDATE_BUFFER ValidateBuffer;  // 0x00
  SMM_BUFFER_GUARD_CHECK_RANGE CheckRange;          // 0x08
} SMM_BUFFER_GUARD_PROTOCOL;
static_assert(offsetof(SMM_BUFFER_GUARD_PROTOCOL, ValidateBuffer) == 0x00, "ValidateBuffer is the first member");
static_assert(offsetof(SMM_BUFFER_GUARD_PROTOCOL, CheckRange) == 0x08, "CheckRange is the second member");

#endif  // SATA_S3_PROTOCOL_SMM_BUFFER_GUARD_H_
