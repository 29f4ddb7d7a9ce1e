// SPDX-License-Identifier: BSD-2-Clause
// EFI_SMM_SX_DISPATCH2_PROTOCOL: registration of SMI handlers for sleep-state transitions.
#ifndef SATA_S3_PROTOCOL_SMM_SX_DISPATCH2_H_
#define SATA_S3_PROTOCOL_SMM_SX_DISPATCH2_H_

#include "Pi/SmmServices.h"

// Both enums sit inside a published struct, so they are fixed at 32 bits.
typedef enum : UINT32 { SxS0 = 0, SxS1, SxS2, SxS3, SxS4, SxS5, EfiMaximumSleepType } EFI_SLEEP_TYPE;
// SxEntry is the transition into the sleep state, SxExit the wake from it.
typedef enum : UINT32 { SxEntry = 0, SxExit, EfiMaximumPhase } EFI_SLEEP_PHASE;

// Selects a single transition by state and phase together: entry into S3 is Type 3 with Phase 0. A
// handler wanted for several states or for both phases needs one registration per pair.
typedef struct {
  EFI_SLEEP_TYPE Type;    // 0x00
  EFI_SLEEP_PHASE Phase;  // 0x04
} EFI_SMM_SX_REGISTER_CONTEXT;
static_assert(sizeof(EFI_SMM_SX_REGISTER_CONTEXT) == 8, "two 32-bit enums");

typedef struct _EFI_SMM_SX_DISPATCH2_PROTOCOL EFI_SMM_SX_DISPATCH2_PROTOCOL;
// DispatchHandle receives the identity of this registration. UnRegister accepts nothing else to
// name it, so a caller that may withdraw the handler must keep the value.
typedef EFI_STATUS(EFIAPI *EFI_SMM_SX_REGISTER2)(IN CONST EFI_SMM_SX_DISPATCH2_PROTOCOL *This,
                                                 IN EFI_SMM_HANDLER_ENTRY_POINT2 DispatchFunction,
                                                 IN CONST EFI_SMM_SX_REGISTER_CONTEXT *RegisterContext,
                                                 OUT EFI_HANDLE *DispatchHandle);
typedef EFI_STATUS(EFIAPI *EFI_SMM_SX_UNREGISTER2)(IN CONST EFI_SMM_SX_DISPATCH2_PROTOCOL *This,
                                                   IN EFI_HANDLE DispatchHandle);
// Register and UnRegister are called through these slots with the protocol pointer itself as This,
// so their order is part of the binary interface.
struct _EFI_SMM_SX_DISPATCH2_PROTOCOL {
  EFI_SMM_SX_REGISTER2 Register;      // 0x00
  EFI_SMM_SX_UNREGISTER2 UnRegister;  // 0x08
};
static_assert(sizeof(EFI_SMM_SX_DISPATCH2_PROTOCOL) == 0x10, "Register, then UnRegister");

#endif  // SATA_S3_PROTOCOL_SMM_SX_DISPATCH2_H_
