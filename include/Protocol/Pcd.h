// SPDX-License-Identifier: BSD-2-Clause
// PCD_PROTOCOL: the dynamic build-setting database, read and written by token number. The member list is
// the published one of the protocol under gPcdProtocolGuid; the module calls Get64 and Set64 only.
#ifndef SATA_S3_PROTOCOL_PCD_H_
#define SATA_S3_PROTOCOL_PCD_H_

#include "Base.h"

typedef UINT64(EFIAPI *PCD_PROTOCOL_GET64)(IN UINTN TokenNumber);
typedef EFI_STATUS(EFIAPI *PCD_PROTOCOL_SET64)(IN UINTN TokenNumber, IN UINT64 Value);

typedef struct {
  VOID *SetSku;                // 0x00
  VOID *Get8;                  // 0x08
  VOID *Get16;                 // 0x10
  VOID *Get32;                 // 0x18
  PCD_PROTOCOL_GET64 Get64;    // 0x20
  VOID *GetPtr;                // 0x28
  VOID *GetBool;               // 0x30
  VOID *GetSize;               // 0x38
  VOID *Get8Ex;                // 0x40
  VOID *Get16Ex;               // 0x48
  VOID *Get32Ex;               // 0x50
  VOID *Get64Ex;               // 0x58
  VOID *GetPtrEx;              // 0x60
  VOID *GetBoolEx;             // 0x68
  VOID *GetSizeEx;             // 0x70
  VOID *Set8;                  // 0x78
  VOID *Set16;                 // 0x80
  VOID *Set32;                 // 0x88
  PCD_PROTOCOL_SET64 Set64;    // 0x90
  VOID *SetPtr;                // 0x98
  VOID *SetBool;               // 0xA0
  VOID *Set8Ex;                // 0xA8
  VOID *Set16Ex;               // 0xB0
  VOID *Set32Ex;               // 0xB8
  VOID *Set64Ex;               // 0xC0
  VOID *SetPtrEx;              // 0xC8
  VOID *SetBoolEx;             // 0xD0
  VOID *CallbackOnSet;         // 0xD8
  VOID *CancelCallback;        // 0xE0
  VOID *GetNextToken;          // 0xE8
  VOID *GetNextTokenSpace;     // 0xF0
} PCD_PROTOCOL;
static_assert(offsetof(PCD_PROTOCOL, Get64) == 0x20, "Get64 is the fifth member");
static_assert(offsetof(PCD_PROTOCOL, Set64) == 0x90, "Set64 is the nineteenth member");
static_assert(sizeof(PCD_PROTOCOL) == 0xF8, "31 members");

// Dynamic build settings that locate the shared boot-script private data.
#define PCD_TOKEN_S3_BOOT_SCRIPT_TABLE_PRIVATE_DATA_PTR 323
#define PCD_TOKEN_S3_BOOT_SCRIPT_TABLE_PRIVATE_SMM_DATA_PTR 423

#endif  // SATA_S3_PROTOCOL_PCD_H_
