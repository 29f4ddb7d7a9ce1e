// SPDX-License-Identifier: BSD-2-Clause
// The LockBox probe's entry and SMI handler (see LockBoxProbe.h).
#include "Uefi.h"
#include "kit/BaseMemoryLib.h"
#include "kit/BootServicesTable.h"
#include "kit/SmmServicesTable.h"
#include "resume/BootScriptLib.h"
#include "resume/LockBoxLib.h"
#include "tests/modules/LockBoxProbe.h"

// Walks the SMM configuration table in order and stops at the first match; an empty table gives
// FALSE. It dereferences gSmst unchecked, so the entry point tests that pointer before calling
// here.
static BOOLEAN ProbeConfigurationTableHas(IN CONST EFI_GUID *Guid) {
  for (UINTN Index = 0; Index < gSmst->NumberOfTableEntries; Index++) {
    if (CompareGuid(&gSmst->SmmConfigurationTable[Index].VendorGuid, Guid)) {
      return TRUE;
    }
  }
  return FALSE;
}

// A copy made the way a fast copy makes one: 8-byte stores from the start up, the last one overlapping
// the one before it when Length is not a multiple of 8, or from the end down, the first one at the start
// overlapping. Each store is one 8-byte move (volatile, so none is merged or split).
typedef volatile UINT64 __attribute__((aligned(1), may_alias)) PROBE_UNALIGNED_UINT64;

// Length must be at least 8 because both directions compute Length - 8, which would wrap for a
// smaller unsigned value. With Length 20 the upward stores go to offsets 0, 8 and 12, and the
// downward ones to 12, 4 and 0, so either way two stores overlap by four bytes.
static EFI_STATUS ProbeWideCopy(IN UINT64 Destination, IN CONST VOID *Source, IN UINTN Length, IN BOOLEAN Downwards) {
  if (Source == NULL || Length < 8) {
    return EFI_INVALID_PARAMETER;
  }
  PROBE_UNALIGNED_UINT64 *To = (PROBE_UNALIGNED_UINT64 *)(UINTN)Destination;
  CONST PROBE_UNALIGNED_UINT64 *From = (CONST PROBE_UNALIGNED_UINT64 *)Source;
  if (Downwards) {
    UINTN Position = Length - 8;
    *(PROBE_UNALIGNED_UINT64 *)((UINT8 *)To + Position) = *(CONST PROBE_UNALIGNED_UINT64 *)((CONST UINT8 *)From + Position);
    while (Position > 0) {
      // The step is clamped to 0 because Position is unsigned: from 4, subtracting 8 would wrap
      // and the loop would run far outside the buffers.
      Position = Position >= 8 ? Position - 8 : 0;
      *(PROBE_UNALIGNED_UINT64 *)((UINT8 *)To + Position) = *(CONST PROBE_UNALIGNED_UINT64 *)((CONST UINT8 *)From + Position);
    }
  } else {
    UINTN Position = 0;
    // The strict comparison leaves the final 8 bytes to the store after the loop. With Length 16
    // the loop stores only at 0, and the last store goes to 8, so no offset is written twice.
    for (; Position + 8 < Length; Position += 8) {
      *(PROBE_UNALIGNED_UINT64 *)((UINT8 *)To + Position) = *(CONST PROBE_UNALIGNED_UINT64 *)((CONST UINT8 *)From + Position);
    }
    Position = Length - 8;
    *(PROBE_UNALIGNED_UINT64 *)((UINT8 *)To + Position) = *(CONST PROBE_UNALIGNED_UINT64 *)((CONST UINT8 *)From + Position);
  }
  return EFI_SUCCESS;
}

// Guid points into Command, so Command has to outlive the library call. The inline flag takes
// precedence over Command->Buffer, and a NULL argument is passed on for the library to judge,
// except where an operation reads the buffer here.
static EFI_STATUS ProbeRun(IN LOCK_BOX_PROBE_COMMAND *Command, IN VOID *Inline) {
  CONST EFI_GUID *Guid = (Command->Flags & LOCK_BOX_PROBE_NULL_GUID) ? NULL : &Command->Guid;
  VOID *Buffer = (Command->Flags & LOCK_BOX_PROBE_INLINE_BUFFER) ? Inline : (VOID *)(UINTN)Command->Buffer;
  switch (Command->Operation) {
    case LockBoxProbeSave:
      return SaveLockBox(Guid, Buffer, (UINTN)Command->Length);
    case LockBoxProbeSaveFrom:
      return SaveLockBoxFrom(Guid, Buffer, (CONST VOID *)(UINTN)Command->Address, (UINTN)Command->Length);
    case LockBoxProbeSetAttributes:
      return SetLockBoxAttributes(Guid, Command->Attributes);
    case LockBoxProbeUpdate:
      return UpdateLockBox(Guid, (UINTN)Command->Offset, Buffer, (UINTN)Command->Length);
    case LockBoxProbeRestore:
      return RestoreLockBox(Guid, Buffer, (UINTN *)(UINTN)Command->LengthAddress);
    case LockBoxProbePciCfgWrite:
      return S3BootScriptSavePciCfgWrite((S3_BOOT_SCRIPT_LIB_WIDTH)Command->Width, Command->Address,
                                         (UINTN)Command->Count, Buffer);
    case LockBoxProbeMemWrite:
      return S3BootScriptSaveMemWrite((S3_BOOT_SCRIPT_LIB_WIDTH)Command->Width, Command->Address,
                                      (UINTN)Command->Count, Buffer);
    case LockBoxProbePciCfgWriteValue: {
      // This case reads the buffer itself instead of handing the pointer on, so NULL has to be
      // caught before the copy. CopyMem is used because inline data may sit at any alignment.
      if (Buffer == NULL) {
        return EFI_INVALID_PARAMETER;
      }
      UINT64 Value;
      CopyMem(&Value, Buffer, sizeof(Value));
      return S3BootScriptSavePciCfgWriteValue((S3_BOOT_SCRIPT_LIB_WIDTH)Command->Width, Command->Address, Value);
    }
    case LockBoxProbeWideCopy:
      return ProbeWideCopy(Command->Address, Buffer, (UINTN)Command->Length,
                           (Command->Flags & LOCK_BOX_PROBE_DOWNWARDS) ? TRUE : FALSE);
    default:
      return EFI_UNSUPPORTED;
  }
}

static EFI_STATUS EFIAPI LockBoxProbeSmiHandler(IN EFI_HANDLE DispatchHandle, IN CONST VOID *Context OPTIONAL,
                                                IN OUT VOID *CommBuffer OPTIONAL,
                                                IN OUT UINTN *CommBufferSize OPTIONAL) {
  (VOID)DispatchHandle;
  (VOID)Context;
  // The pointers are tested before the size is read through one of them. A message too short for
  // the command gets nothing written back; its sender sees only the returned status.
  if (CommBuffer == NULL || CommBufferSize == NULL || *CommBufferSize < sizeof(LOCK_BOX_PROBE_COMMAND)) {
    return EFI_INVALID_PARAMETER;
  }
  // The message may sit at any alignment in the communication buffer.
  LOCK_BOX_PROBE_COMMAND Command;
  CopyMem(&Command, CommBuffer, sizeof(Command));
  EFI_STATUS Status = ProbeRun(&Command, (UINT8 *)CommBuffer + sizeof(LOCK_BOX_PROBE_COMMAND));
  // The handler itself writes back only the Status field, so the rest of the command stays as sent
  // unless the operation wrote there.
  CopyMem((UINT8 *)CommBuffer + offsetof(LOCK_BOX_PROBE_COMMAND, Status), &Status, sizeof(Status));
  return Status;
}

extern "C" EFI_STATUS EFIAPI LockBoxProbeEntryPoint(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable) {
  (VOID)ImageHandle;
  (VOID)SystemTable;
  if (gSmst == NULL) {
    return EFI_UNSUPPORTED;
  }
  if (ProbeConfigurationTableHas(&kLockBoxProbeFailLoadGuid)) {
    return EFI_UNSUPPORTED;
  }
  UINT8 Instance = 0;
  EFI_GUID ScratchGuid = LockBoxProbeGuid(kLockBoxProbeScratchGuidBase, Instance);
  // Earlier probes are recognised by their published scratch entries: with instances 0 and 1
  // present, the search ends at 2. Instance and ScratchGuid must advance together, since Instance
  // later forms the handler GUID too.
  while (ProbeConfigurationTableHas(&ScratchGuid)) {
    Instance++;
    ScratchGuid = LockBoxProbeGuid(kLockBoxProbeScratchGuidBase, Instance);
  }
  // Scratch is input and output: AllocateMaxAddress reads it as the highest address allowed, here
  // just below 4 GB, and replaces it with the address allocated.
  EFI_PHYSICAL_ADDRESS Scratch = 0xFFFFFFFFULL;
  EFI_STATUS Status =
      gBS->AllocatePages(AllocateMaxAddress, EfiBootServicesData, LOCK_BOX_PROBE_SCRATCH_PAGES, &Scratch);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // AllocatePages does not promise cleared memory, so the pages are zeroed before their address is
  // published.
  ZeroMem((VOID *)(UINTN)Scratch, EFI_PAGES_TO_SIZE((UINTN)LOCK_BOX_PROBE_SCRATCH_PAGES));
  Status = gSmst->SmmInstallConfigurationTable(gSmst, &ScratchGuid, (VOID *)(UINTN)Scratch,
                                               EFI_PAGES_TO_SIZE((UINTN)LOCK_BOX_PROBE_SCRATCH_PAGES));
  if (EFI_ERROR(Status)) {
    return Status;
  }
  EFI_GUID HandlerGuid = LockBoxProbeGuid(kLockBoxProbeHandlerGuidBase, Instance);
  EFI_HANDLE DispatchHandle = NULL;
  // Registration comes last, so a probe whose handler can be reached has already published its
  // scratch area.
  return gSmst->SmiHandlerRegister(LockBoxProbeSmiHandler, &HandlerGuid, &DispatchHandle);
}
