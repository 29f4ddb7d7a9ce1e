// SPDX-License-Identifier: BSD-2-Clause
// EFI_SMM_COMMUNICATE_HEADER: the message a caller outside SMM hands to the SMM core. The header on the wire
// is 0x18 bytes (offsetof Data), not sizeof, which the one-byte Data array pads to 0x20.
#ifndef SATA_S3_PROTOCOL_SMM_COMMUNICATION_H_
#define SATA_S3_PROTOCOL_SMM_COMMUNICATION_H_

#include "Base.h"

typedef struct {
  EFI_GUID HeaderGuid;  // 0x00 the handler type the message is delivered to
  UINTN MessageLength;  // 0x10 bytes of Data, the header excluded
  UINT8 Data[1];        // 0x18
} EFI_SMM_COMMUNICATE_HEADER;

#define SMM_COMMUNICATE_HEADER_SIZE (offsetof(EFI_SMM_COMMUNICATE_HEADER, Data))
static_assert(SMM_COMMUNICATE_HEADER_SIZE == 0x18, "the data follow the GUID and the 8-byte length");
static_assert(sizeof(EFI_SMM_COMMUNICATE_HEADER) == 0x20, "sizeof includes padding: never use it as the header length");

typedef struct _EFI_SMM_COMMUNICATION_PROTOCOL EFI_SMM_COMMUNICATION_PROTOCOL;
typedef EFI_STATUS(EFIAPI *EFI_SMM_COMMUNICATE2)(IN CONST EFI_SMM_COMMUNICATION_PROTOCOL *This,
                                                 IN OUT VOID *CommBuffer, IN OUT UINTN *CommSize OPTIONAL);
struct _EFI_SMM_COMMUNICATION_PROTOCOL {
  EFI_SMM_COMMUNICATE2 Communicate;  // 0x00
};

#endif  // SATA_S3_PROTOCOL_SMM_COMMUNICATION_H_
