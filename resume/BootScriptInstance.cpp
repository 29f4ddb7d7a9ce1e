// SPDX-License-Identifier: BSD-2-Clause
// Which shared instance a module records into once boot time is over: in SMM the boot-time instance lies
// in memory the operating system will own, so a module still on it moves off it, whether or not it was told
// of the end. Asked by every append and by the initialiser; it calls nothing else of the library.
#include "resume/BootScriptState.h"

// Whether boot time is over for SMM: SMM ready-to-lock, exit boot services or legacy boot stands in the SMM
// protocol database. Asked rather than heard of, since a module is not told of every end: one loaded after
// it, or any module but the SMM instance's creator at exit boot services and legacy boot.
static BOOLEAN BootScriptBootTimeOver(IN EFI_SMM_SYSTEM_TABLE2 *Smst) {
  VOID *Interface = NULL;
  return !EFI_ERROR(Smst->SmmLocateProtocol(&gEfiSmmReadyToLockProtocolGuid, NULL, &Interface)) ||
         !EFI_ERROR(Smst->SmmLocateProtocol(&gSmmExitBootServicesProtocolGuid, NULL, &Interface)) ||
         !EFI_ERROR(Smst->SmmLocateProtocol(&gSmmLegacyBootProtocolGuid, NULL, &Interface));
}

// A module in SMM still on the boot-time instance when boot time is over leaves it, for the SMM instance
// once a module has taken that over, or for none. The boot-time instance is not read on the way: the
// operating system may own it by now, and neither its flags nor its table may steer SMM (through it SMM
// would allocate through the boot services, or close a table wherever it pointed).
extern "C" __attribute__((noinline)) VOID BootScriptLeaveBootTimeIfOver(VOID) {
  SCRIPT_TABLE_PRIVATE_DATA *Smm = mS3BootScriptTableSmmPtr;
  if (mBootScriptSmst == NULL || mS3BootScriptTablePtr == Smm || !BootScriptBootTimeOver(mBootScriptSmst)) {
    return;
  }
  mS3BootScriptTablePtr = Smm != NULL && Smm->InSmm ? Smm : NULL;
}
