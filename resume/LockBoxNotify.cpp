// SPDX-License-Identifier: BSD-2-Clause
// The LockBox store's start-up and tear-down, and the platform events that open and close the window in
// which S3-only records may be restored.
#include "kit/BaseMemoryLib.h"
#include "kit/SmmServicesTable.h"
#include "resume/LockBoxLayout.h"
#include "resume/LockBoxLib.h"

// The queue is empty before any code runs: the head links to itself in initialised data (two address
// relocations, no constructor), so a module that publishes it never has to set it up.
LIST_ENTRY mLockBoxQueueHead = {&mLockBoxQueueHead, &mLockBoxQueueHead};
LOCK_BOX_SMM_CONTEXT mLockBoxSmmContext;
BOOLEAN mLockBoxContextInstalled;
BOOLEAN mLockBoxSmmReadyToLock;
BOOLEAN mLockBoxDuringS3Resume;

static VOID *mLockBoxReadyToLockRegistration;
static VOID *mLockBoxEndOfDxeRegistration;
static VOID *mLockBoxEndOfS3ResumeRegistration;

// From SMM ready-to-lock on, S3-only records are restored only during an S3 resume.
static EFI_STATUS EFIAPI LockBoxSmmReadyToLockNotify(IN CONST EFI_GUID *Protocol, IN VOID *Interface,
                                                     IN EFI_HANDLE Handle) {
  (VOID)Protocol;
  (VOID)Interface;
  (VOID)Handle;
  mLockBoxSmmReadyToLock = TRUE;
  return EFI_SUCCESS;
}

// The platform is entering S3: the resume that follows may take S3-only records.
static EFI_STATUS EFIAPI LockBoxS3EntryHandler(IN EFI_HANDLE DispatchHandle, IN CONST VOID *Context OPTIONAL,
                                               IN OUT VOID *CommBuffer OPTIONAL,
                                               IN OUT UINTN *CommBufferSize OPTIONAL) {
  (VOID)DispatchHandle;
  (VOID)Context;
  (VOID)CommBuffer;
  (VOID)CommBufferSize;
  mLockBoxDuringS3Resume = TRUE;
  return EFI_SUCCESS;
}

// At SMM end of DXE the Sx dispatcher is asked for the S3-entry SMI. Without the dispatcher nothing is
// registered, and S3-only records stay closed for good once ready-to-lock has passed.
static EFI_STATUS EFIAPI LockBoxSmmEndOfDxeNotify(IN CONST EFI_GUID *Protocol, IN VOID *Interface,
                                                  IN EFI_HANDLE Handle) {
  (VOID)Protocol;
  (VOID)Interface;
  (VOID)Handle;
  if (gSmst == NULL) {
    return EFI_SUCCESS;
  }
  EFI_SMM_SX_DISPATCH2_PROTOCOL *SxDispatch = NULL;
  EFI_STATUS Status = gSmst->SmmLocateProtocol(&gEfiSmmSxDispatch2ProtocolGuid, NULL, (VOID **)&SxDispatch);
  if (EFI_ERROR(Status) || SxDispatch == NULL) {
    return EFI_SUCCESS;
  }
  EFI_SMM_SX_REGISTER_CONTEXT EntryContext = {SxS3, SxEntry};
  EFI_HANDLE DispatchHandle = NULL;
  SxDispatch->Register(SxDispatch, LockBoxS3EntryHandler, &EntryContext, &DispatchHandle);
  return EFI_SUCCESS;
}

// The resume is over: S3-only records close again.
static EFI_STATUS EFIAPI LockBoxEndOfS3ResumeNotify(IN CONST EFI_GUID *Protocol, IN VOID *Interface,
                                                    IN EFI_HANDLE Handle) {
  (VOID)Protocol;
  (VOID)Interface;
  (VOID)Handle;
  mLockBoxDuringS3Resume = FALSE;
  return EFI_SUCCESS;
}

// Registers the three notifications and publishes this module's queue unless another module already
// published one, in which case this module's records go into that queue. Without gSmst nothing happens.
extern "C" EFI_STATUS LockBoxStoreInitialize(VOID) {
  // gSmst read once: nothing the initialiser calls changes it.
  EFI_SMM_SYSTEM_TABLE2 *Smst = gSmst;
  if (Smst == NULL) {
    return EFI_SUCCESS;
  }
  Smst->SmmRegisterProtocolNotify(&gEfiSmmReadyToLockProtocolGuid, LockBoxSmmReadyToLockNotify,
                                  &mLockBoxReadyToLockRegistration);
  Smst->SmmRegisterProtocolNotify(&gEfiSmmEndOfDxeProtocolGuid, LockBoxSmmEndOfDxeNotify,
                                  &mLockBoxEndOfDxeRegistration);
  Smst->SmmRegisterProtocolNotify(&gEndOfS3ResumeGuid, LockBoxEndOfS3ResumeNotify, &mLockBoxEndOfS3ResumeRegistration);
  // A module loaded after SMM ready-to-lock or SMM end of DXE will never hear of them: each copy takes the
  // phase from what the SMM protocol database holds, as every other copy does. After the lock its restores
  // would otherwise hand out S3-only records outside a resume; after end of DXE it would never register for
  // the S3 entry, and keep S3-only records closed through every resume.
  VOID *Interface = NULL;
  if (!EFI_ERROR(Smst->SmmLocateProtocol(&gEfiSmmReadyToLockProtocolGuid, NULL, &Interface))) {
    mLockBoxSmmReadyToLock = TRUE;
  }
  if (!EFI_ERROR(Smst->SmmLocateProtocol(&gEfiSmmEndOfDxeProtocolGuid, NULL, &Interface))) {
    LockBoxSmmEndOfDxeNotify(NULL, NULL, NULL);
  }

  if (FindLockBoxContext() != NULL) {
    return EFI_SUCCESS;
  }
  mLockBoxSmmContext.Signature = LOCK_BOX_SMM_CONTEXT_SIGNATURE;
  mLockBoxSmmContext.QueueAddress = (EFI_PHYSICAL_ADDRESS)(UINTN)&mLockBoxQueueHead;
  Smst->SmmInstallConfigurationTable(Smst, &gEfiSmmLockBoxCommunicationGuid, &mLockBoxSmmContext,
                                     sizeof(mLockBoxSmmContext));
  mLockBoxContextInstalled = TRUE;
  return EFI_SUCCESS;
}

// Undoes the initialiser after a failed driver entry: withdraws the context if this module published it
// and cancels the notifications. Records, their SMRAM copies and the S3-entry registration stay.
extern "C" VOID LockBoxStoreTearDown(VOID) {
  EFI_SMM_SYSTEM_TABLE2 *Smst = gSmst;
  if (Smst == NULL) {
    return;
  }
  if (mLockBoxContextInstalled) {
    Smst->SmmInstallConfigurationTable(Smst, &gEfiSmmLockBoxCommunicationGuid, NULL, 0);
  }
  SmmCancelProtocolNotify(Smst, &gEfiSmmReadyToLockProtocolGuid, &mLockBoxReadyToLockRegistration);
  SmmCancelProtocolNotify(Smst, &gEfiSmmEndOfDxeProtocolGuid, &mLockBoxEndOfDxeRegistration);
  SmmCancelProtocolNotify(Smst, &gEndOfS3ResumeGuid, &mLockBoxEndOfS3ResumeRegistration);
}
