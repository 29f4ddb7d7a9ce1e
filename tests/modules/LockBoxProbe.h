// SPDX-License-Identifier: BSD-2-Clause
// The message of the LockBox probe, a test module that links the same kit and resume-time libraries as
// the driver and lets tests call them through the real platform: each SMI runs one library operation
// with the arguments given and answers with its status.
//
// Each load of the probe takes the next free instance number k and publishes, in the SMM configuration
// table under LockBoxProbeScratchGuid(k), the address of four pages of boot-service memory it owns (a
// scratch area outside SMRAM for buffers and restore lengths); its SMI handler is registered under
// LockBoxProbeHandlerGuid(k). Addresses in the message are physical addresses; 0 stands for NULL.
//
// Test-only: the probe trusts every address it is given.
#ifndef SATA_S3_TESTS_MODULES_LOCK_BOX_PROBE_H_
#define SATA_S3_TESTS_MODULES_LOCK_BOX_PROBE_H_

#include "Base.h"

#define LOCK_BOX_PROBE_SCRATCH_PAGES 4

typedef enum : UINT32 {
  LockBoxProbeSave = 1,           // SaveLockBox(Guid, Buffer, Length)
  LockBoxProbeSetAttributes = 2,  // SetLockBoxAttributes(Guid, Attributes)
  LockBoxProbeUpdate = 3,         // UpdateLockBox(Guid, Offset, Buffer, Length)
  LockBoxProbeRestore = 4,        // RestoreLockBox(Guid, Buffer, LengthAddress as UINTN *)
  LockBoxProbePciCfgWrite = 5,    // S3BootScriptSavePciCfgWrite(Width, Address, Count, Buffer)
  LockBoxProbeMemWrite = 6,       // S3BootScriptSaveMemWrite(Width, Address, Count, Buffer)
  LockBoxProbeWideCopy = 7,       // Length (at least 8) bytes from Buffer to Address in overlapping 8-byte stores
  LockBoxProbePciCfgWriteValue = 8,  // S3BootScriptSavePciCfgWriteValue(Width, Address, the 8 bytes at Buffer)
  LockBoxProbeSaveFrom = 9,       // SaveLockBoxFrom(Guid, Buffer, Address as the source, Length)
} LOCK_BOX_PROBE_OPERATION;

// Flags.
#define LOCK_BOX_PROBE_NULL_GUID 0x1u      // pass a NULL Guid
#define LOCK_BOX_PROBE_INLINE_BUFFER 0x2u  // Buffer is the data that follows the command in the message
#define LOCK_BOX_PROBE_DOWNWARDS 0x4u      // WideCopy from the end down instead of from the start up

// Every field sits at its natural alignment, so the layout has no padding; the probe copies the message
// into an aligned local before it reads it.
typedef struct {
  UINT32 Operation;       // 0x00 LOCK_BOX_PROBE_OPERATION
  UINT32 Flags;           // 0x04
  EFI_GUID Guid;          // 0x08
  UINT64 Buffer;          // 0x18
  UINT64 Length;          // 0x20 Save, Update
  UINT64 Offset;          // 0x28 Update
  UINT64 Attributes;      // 0x30 SetAttributes
  UINT64 LengthAddress;   // 0x38 Restore
  UINT32 Width;           // 0x40 boot-script writes
  UINT32 Reserved;        // 0x44
  UINT64 Address;         // 0x48 boot-script writes; SaveFrom's source
  UINT64 Count;           // 0x50 boot-script writes
  EFI_STATUS Status;      // 0x58 written back: the operation's status
} LOCK_BOX_PROBE_COMMAND;
static_assert(sizeof(LOCK_BOX_PROBE_COMMAND) == 0x60, "tests build the message by this layout");
static_assert(offsetof(LOCK_BOX_PROBE_COMMAND, Status) == 0x58, "the status is written back here");

// The k-th probe's GUIDs differ from the base GUIDs in the last byte only.
inline constexpr EFI_GUID kLockBoxProbeHandlerGuidBase = {
    0x7c3f1a52, 0x9e04, 0x4d6b, {0xa1, 0x58, 0x3e, 0x92, 0x0b, 0x6c, 0x41, 0x00}};
inline constexpr EFI_GUID kLockBoxProbeScratchGuidBase = {
    0x7c3f1a53, 0x9e04, 0x4d6b, {0xa1, 0x58, 0x3e, 0x92, 0x0b, 0x6c, 0x42, 0x00}};
// Present in the SMM configuration table when a probe loads: its entry then fails with EFI_UNSUPPORTED
// before doing anything, so the libraries' tear-downs run.
inline constexpr EFI_GUID kLockBoxProbeFailLoadGuid = {
    0x7c3f1a54, 0x9e04, 0x4d6b, {0xa1, 0x58, 0x3e, 0x92, 0x0b, 0x6c, 0x43, 0x00}};

inline constexpr EFI_GUID LockBoxProbeGuid(EFI_GUID Base, UINT8 Instance) {
  Base.Data4[7] = Instance;
  return Base;
}

#endif  // SATA_S3_TESTS_MODULES_LOCK_BOX_PROBE_H_
