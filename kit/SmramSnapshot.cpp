// SPDX-License-Identifier: BSD-2-Clause
// The SMRAM snapshot library's initialiser and its tear-down: a copy of the SMRAM map, taken through
// EFI_SMM_ACCESS2_PROTOCOL into a block of SMM pool. The release tells SMM pool from boot-services pool by
// that very map.
#include "kit/BootServicesTable.h"
#include "kit/SmmServicesTable.h"

extern "C" {

EFI_SMRAM_DESCRIPTOR *mSmramSnapshot = NULL;
UINTN mSmramSnapshotCount = 0;

EFI_STATUS SmramSnapshotInitialize(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable) {
  (VOID)ImageHandle;
  (VOID)SystemTable;
  EFI_SMM_ACCESS2_PROTOCOL *SmmAccess = NULL;
  gBS->LocateProtocol(&gEfiSmmAccess2ProtocolGuid, NULL, (VOID **)&SmmAccess);
  // gSmst read once: nothing the initialiser calls changes it.
  EFI_SMM_SYSTEM_TABLE2 *Smst = gSmst;
  if (SmmAccess == NULL || Smst == NULL) {
    return EFI_SUCCESS;
  }

  // A size of 0 and no buffer: the call answers with the byte size of the map.
  UINTN MapSize = 0;
  SmmAccess->GetCapabilities(SmmAccess, &MapSize, NULL);

  VOID *Block = NULL;
  if (EFI_ERROR(Smst->SmmAllocatePool(EfiRuntimeServicesData, MapSize, &Block))) {
    Block = NULL;
  }
  mSmramSnapshot = (EFI_SMRAM_DESCRIPTOR *)Block;
  if (mSmramSnapshot == NULL) {
    // Without a block there is nothing to describe: the count stays 0 so the release never reads it.
    return EFI_SUCCESS;
  }

  UINTN AllocatedSize = MapSize;
  SmmAccess->GetCapabilities(SmmAccess, &MapSize, mSmramSnapshot);
  // The second answer may name a larger map than the block holds; only what the block holds is counted.
  if (MapSize > AllocatedSize) {
    MapSize = AllocatedSize;
  }
  mSmramSnapshotCount = MapSize / sizeof(EFI_SMRAM_DESCRIPTOR);
  return EFI_SUCCESS;
}

// Whether [Address, Address + Length) shares a byte with a range of the snapshot, [CpuStart, CpuStart +
// PhysicalSize). A span that wraps the address space counts as overlapping. With no snapshot (its block
// refused, or no SMM access protocol) SMRAM cannot be told from other memory, and every span counts as
// overlapping, an empty one too: a check that cannot be made fails closed. Kept out of line: link-time
// optimisation would otherwise copy the loop into each caller on the record path, about 230 bytes of
// SMRAM a copy, for a check made once per boot-time record.
__attribute__((noinline)) BOOLEAN SmramSnapshotOverlaps(IN UINT64 Address, IN UINT64 Length) {
  UINTN Count = mSmramSnapshotCount;
  if (Count == 0) {
    return TRUE;
  }
  if (Length == 0) {
    return FALSE;
  }
  UINT64 Last = Address + (Length - 1);
  if (Last < Address) {
    return TRUE;
  }
  for (CONST EFI_SMRAM_DESCRIPTOR *Range = mSmramSnapshot; Count != 0; Count--, Range++) {
    // Written as differences so that a range reaching the top of the address space cannot wrap.
    if (Range->PhysicalSize != 0 && Range->CpuStart <= Last &&
        (Address < Range->CpuStart || Address - Range->CpuStart < Range->PhysicalSize)) {
      return TRUE;
    }
  }
  return FALSE;
}

// The block goes back to the SMM pool when it lies in one of the ranges it describes, and to the
// boot-services pool otherwise. A block that describes no range came from the SMM pool all the same, and
// goes back there.
VOID SmramSnapshotRelease(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable) {
  (VOID)ImageHandle;
  (VOID)SystemTable;
  if (mSmramSnapshot == NULL) {
    return;
  }
  if (SmramSnapshotOverlaps((UINT64)(UINTN)mSmramSnapshot, 1)) {
    gSmst->SmmFreePool(mSmramSnapshot);
  } else {
    gBS->FreePool(mSmramSnapshot);
  }
  mSmramSnapshot = NULL;
  mSmramSnapshotCount = 0;
}

}  // extern "C"
