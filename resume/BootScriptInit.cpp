// SPDX-License-Identifier: BSD-2-Clause
// The boot-script library's initialiser and tear-down: the two shared private-data instances behind the
// build settings 323 and 423, created by the first module that finds a setting at 0, and the event
// registrations that drive the table's phases.
#include "kit/BaseMemoryLib.h"
#include "kit/BootServicesTable.h"
#include "kit/PcdLib.h"
#include "kit/SmmServicesTable.h"
#include "resume/BootScriptLib.h"
#include "resume/BootScriptState.h"

SCRIPT_TABLE_PRIVATE_DATA *mS3BootScriptTablePtr;
SCRIPT_TABLE_PRIVATE_DATA *mS3BootScriptTableSmmPtr;
EFI_SMM_SYSTEM_TABLE2 *mBootScriptSmst;
EFI_EVENT mBootScriptDxeReadyToLockEvent;
VOID *mBootScriptDxeReadyToLockRegistration;
VOID *mBootScriptSmmReadyToLockRegistration;
VOID *mBootScriptExitBootServicesRegistration;
VOID *mBootScriptLegacyBootRegistration;
BOOLEAN mBootScriptCreatedBootTimeInstance;
BOOLEAN mBootScriptCreatedSmmInstance;

// The boot-time instance this module created, kept for the tear-down (the current instance may have
// moved on to the SMM one by then).
static SCRIPT_TABLE_PRIVATE_DATA *mBootScriptOwnBootTimeInstance;

// The library's own SMM services table, when it runs in SMM; NULL otherwise.
static EFI_SMM_SYSTEM_TABLE2 *BootScriptLocateSmst(IN EFI_BOOT_SERVICES *BootServices) {
  EFI_SMM_BASE2_PROTOCOL *SmmBase = NULL;
  EFI_STATUS Status = BootServices->LocateProtocol(&gEfiSmmBase2ProtocolGuid, NULL, (VOID **)&SmmBase);
  if (EFI_ERROR(Status) || SmmBase == NULL) {
    return NULL;
  }
  BOOLEAN InSmram = FALSE;
  Status = SmmBase->InSmm(SmmBase, &InSmram);
  if (EFI_ERROR(Status) || !InSmram) {
    return NULL;
  }
  EFI_SMM_SYSTEM_TABLE2 *Smst = NULL;
  Status = SmmBase->GetSmstLocation(SmmBase, &Smst);
  if (EFI_ERROR(Status)) {
    return NULL;
  }
  return Smst;
}

extern "C" EFI_STATUS BootScriptTableInitialize(VOID) {
  // gBS read once: nothing the initialiser calls changes it.
  EFI_BOOT_SERVICES *BootServices = gBS;
  UINT64 BootTime = LibPcdGet64(PCD_TOKEN_S3_BOOT_SCRIPT_TABLE_PRIVATE_DATA_PTR);
  BOOLEAN Created = FALSE;
  if (BootTime == 0) {
    EFI_PHYSICAL_ADDRESS Page = BOOT_SCRIPT_MAX_ADDRESS;
    if (EFI_ERROR(BootServices->AllocatePages(AllocateMaxAddress, EfiReservedMemoryType, 1, &Page))) {
      return EFI_OUT_OF_RESOURCES;
    }
    BootTime = Page;
    mBootScriptCreatedBootTimeInstance = TRUE;
    mBootScriptOwnBootTimeInstance = (SCRIPT_TABLE_PRIVATE_DATA *)(UINTN)Page;
    LibPcdSet64(PCD_TOKEN_S3_BOOT_SCRIPT_TABLE_PRIVATE_DATA_PTR, BootTime);
    ZeroMem((VOID *)(UINTN)Page, sizeof(SCRIPT_TABLE_PRIVATE_DATA));
    Created = TRUE;
  }
  // The current instance is set before the event is signalled: when DXE SMM ready-to-lock is already
  // installed the handler runs inside SignalEvent and must find the instance it is to close.
  mS3BootScriptTablePtr = (SCRIPT_TABLE_PRIVATE_DATA *)(UINTN)BootTime;
  if (Created) {
    if (!EFI_ERROR(BootServices->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, BootScriptDxeReadyToLockNotify, NULL,
                                             &mBootScriptDxeReadyToLockEvent))) {
      BootServices->RegisterProtocolNotify(&gEfiDxeSmmReadyToLockProtocolGuid, mBootScriptDxeReadyToLockEvent,
                                           &mBootScriptDxeReadyToLockRegistration);
      BootServices->SignalEvent(mBootScriptDxeReadyToLockEvent);
    }
  }

  EFI_SMM_SYSTEM_TABLE2 *Smst = BootScriptLocateSmst(BootServices);
  if (Smst == NULL) {
    return EFI_SUCCESS;
  }
  mBootScriptSmst = Smst;

  UINT64 SmmInstance = LibPcdGet64(PCD_TOKEN_S3_BOOT_SCRIPT_TABLE_PRIVATE_SMM_DATA_PTR);
  if (SmmInstance == 0) {
    VOID *Pool = NULL;
    if (EFI_ERROR(Smst->SmmAllocatePool(EfiRuntimeServicesData, sizeof(SCRIPT_TABLE_PRIVATE_DATA), &Pool)) ||
        Pool == NULL) {
      // Without an SMM instance this module is left with the boot-time one, which lies in memory the
      // operating system can write. SMM ready-to-lock is still awaited, so that from then on SMM code
      // stops using it rather than trusting its flags (see BootScriptSmmReadyToLockNotify).
      Smst->SmmRegisterProtocolNotify(&gEfiSmmReadyToLockProtocolGuid, BootScriptSmmReadyToLockNotify,
                                      &mBootScriptSmmReadyToLockRegistration);
      BootScriptLeaveBootTimeIfOver();
      return EFI_OUT_OF_RESOURCES;
    }
    SmmInstance = (UINT64)(UINTN)Pool;
    mBootScriptCreatedSmmInstance = TRUE;
    LibPcdSet64(PCD_TOKEN_S3_BOOT_SCRIPT_TABLE_PRIVATE_SMM_DATA_PTR, SmmInstance);
    ZeroMem(Pool, sizeof(SCRIPT_TABLE_PRIVATE_DATA));
    mS3BootScriptTableSmmPtr = (SCRIPT_TABLE_PRIVATE_DATA *)Pool;
    Smst->SmmRegisterProtocolNotify(&gSmmExitBootServicesProtocolGuid, BootScriptSmmAtRuntimeNotify,
                                    &mBootScriptExitBootServicesRegistration);
    Smst->SmmRegisterProtocolNotify(&gSmmLegacyBootProtocolGuid, BootScriptSmmAtRuntimeNotify,
                                    &mBootScriptLegacyBootRegistration);
  }
  mS3BootScriptTableSmmPtr = (SCRIPT_TABLE_PRIVATE_DATA *)(UINTN)SmmInstance;
  Smst->SmmRegisterProtocolNotify(&gEfiSmmReadyToLockProtocolGuid, BootScriptSmmReadyToLockNotify,
                                  &mBootScriptSmmReadyToLockRegistration);
  // A module loaded after boot time ended in SMM is never told of it: it takes the step at load.
  BootScriptLeaveBootTimeIfOver();
  return EFI_SUCCESS;
}

// After a failed driver entry: no event or notification of this module stays live, and the instances it
// created are freed with their build settings back at 0. Tables and LockBox entries are left alone.
extern "C" VOID BootScriptTableTearDown(VOID) {
  // Each table read once: nothing the tear-down calls changes them.
  EFI_BOOT_SERVICES *BootServices = gBS;
  EFI_SMM_SYSTEM_TABLE2 *Smst = mBootScriptSmst;
  if (mBootScriptDxeReadyToLockEvent != NULL) {
    BootServices->CloseEvent(mBootScriptDxeReadyToLockEvent);
    mBootScriptDxeReadyToLockEvent = NULL;
  }
  if (Smst != NULL) {
    SmmCancelProtocolNotify(Smst, &gSmmExitBootServicesProtocolGuid, &mBootScriptExitBootServicesRegistration);
    SmmCancelProtocolNotify(Smst, &gSmmLegacyBootProtocolGuid, &mBootScriptLegacyBootRegistration);
    SmmCancelProtocolNotify(Smst, &gEfiSmmReadyToLockProtocolGuid, &mBootScriptSmmReadyToLockRegistration);
    if (mBootScriptCreatedSmmInstance && mS3BootScriptTableSmmPtr != NULL) {
      Smst->SmmFreePool(mS3BootScriptTableSmmPtr);
      LibPcdSet64(PCD_TOKEN_S3_BOOT_SCRIPT_TABLE_PRIVATE_SMM_DATA_PTR, 0);
    }
  }
  if (mBootScriptCreatedBootTimeInstance && mBootScriptOwnBootTimeInstance != NULL) {
    BootServices->FreePages((EFI_PHYSICAL_ADDRESS)(UINTN)mBootScriptOwnBootTimeInstance, 1);
    LibPcdSet64(PCD_TOKEN_S3_BOOT_SCRIPT_TABLE_PRIVATE_DATA_PTR, 0);
  }
  // Nothing of this module may reach the freed instances any more.
  mS3BootScriptTablePtr = NULL;
  mS3BootScriptTableSmmPtr = NULL;
}
