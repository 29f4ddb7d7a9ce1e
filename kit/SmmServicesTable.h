// SPDX-License-Identifier: BSD-2-Clause
// gSmst, the kit's pointer to the SMM services table, and the SMRAM snapshot of the SMM memory library.
#ifndef SATA_S3_KIT_SMM_SERVICES_TABLE_H_
#define SATA_S3_KIT_SMM_SERVICES_TABLE_H_

#include "Uefi.h"

extern "C" {
extern EFI_SMM_SYSTEM_TABLE2 *gSmst;
extern EFI_SMRAM_DESCRIPTOR *mSmramSnapshot;
extern UINTN mSmramSnapshotCount;

// The SMM services table library's initialiser: gSmst through EFI_SMM_BASE2_PROTOCOL.GetSmstLocation.
EFI_STATUS SmmServicesTableInitialize(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);
// Cancels the notification of Protocol that *Registration holds, if it holds one, through Smst.
VOID SmmCancelProtocolNotify(IN EFI_SMM_SYSTEM_TABLE2 *Smst, IN CONST EFI_GUID *Protocol, IN OUT VOID **Registration);
// The SMRAM snapshot library's initialiser and tear-down: the map through EFI_SMM_ACCESS2_PROTOCOL.
EFI_STATUS SmramSnapshotInitialize(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);
VOID SmramSnapshotRelease(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);
// Whether [Address, Address + Length) shares a byte with SMRAM as the snapshot describes it; TRUE for a
// span that wraps the address space, and for every span, an empty one too, when there is no snapshot.
BOOLEAN SmramSnapshotOverlaps(IN UINT64 Address, IN UINT64 Length);
}

#endif  // SATA_S3_KIT_SMM_SERVICES_TABLE_H_
