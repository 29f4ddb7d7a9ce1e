// SPDX-License-Identifier: BSD-2-Clause
// EFI_SMM_BASE2_PROTOCOL: tells whether code runs in SMM and where the SMM services table is.
#ifndef SATA_S3_PROTOCOL_SMM_BASE2_H_
#define SATA_S3_PROTOCOL_SMM_BASE2_H_

#include "Pi/SmmServices.h"

typedef struct _EFI_SMM_BASE2_PROTOCOL EFI_SMM_BASE2_PROTOCOL;

typedef EFI_STATUS(EFIAPI *EFI_SMM_INSIDE_OUT2)(IN CONST EFI_SMM_BASE2_PROTOCOL *This, OUT BOOLEAN *InSmram);
typedef EFI_STATUS(EFIAPI *EFI_SMM_GET_SMST_LOCATION2)(IN CONST EFI_SMM_BASE2_PROTOCOL *This,
                                                       IN OUT EFI_SMM_SYSTEM_TABLE2 **Smst);

struct _EFI_SMM_BASE2_PROTOCOL {
  EFI_SMM_INSIDE_OUT2 InSmm;                   // 0x00
  EFI_SMM_GET_SMST_LOCATION2 GetSmstLocation;  // 0x08
};
static_assert(sizeof(EFI_SMM_BASE2_PROTOCOL) == 0x10, "two members: InSmm, GetSmstLocation");
static_assert(offsetof(EFI_SMM_BASE2_PROTOCOL, GetSmstLocation) == 0x08, "GetSmstLocation is the second member");

#endif  // SATA_S3_PROTOCOL_SMM_BASE2_H_
