// SPDX-License-Identifier: BSD-2-Clause
// The SMM LockBox store: named SMRAM copies of buffers, found by GUID in a queue that every module of the
// platform shares through the "LOCKB_64" context in the SMM configuration table.
#ifndef SATA_S3_RESUME_LOCK_BOX_LIB_H_
#define SATA_S3_RESUME_LOCK_BOX_LIB_H_

#include "Uefi.h"

#define LOCK_BOX_ATTRIBUTE_RESTORE_IN_PLACE 0x1ULL
#define LOCK_BOX_ATTRIBUTE_RESTORE_IN_S3_ONLY 0x2ULL

extern "C" {
// The store's own state (the published context, the queue head, every record and every record's copy) is
// no caller's buffer: a save from it, where an in-place restore would later write, and a restore into it,
// or one that would hand its length back into it, answer EFI_ACCESS_DENIED and change nothing, as does a
// buffer that wraps past 2^64.
EFI_STATUS SaveLockBox(IN CONST EFI_GUID *Guid, IN VOID *Buffer, IN UINTN Length);
// SaveLockBox with the bytes taken from Source rather than Buffer, for a buffer whose trusted contents are
// already held in SMRAM (a copy the store holds, for one): the record is saved from Buffer all the same.
EFI_STATUS SaveLockBoxFrom(IN CONST EFI_GUID *Guid, IN VOID *Buffer, IN CONST VOID *Source, IN UINTN Length);
EFI_STATUS SetLockBoxAttributes(IN CONST EFI_GUID *Guid, IN UINT64 Attributes);
EFI_STATUS UpdateLockBox(IN CONST EFI_GUID *Guid, IN UINTN Offset, IN CONST VOID *Buffer, IN UINTN Length);
EFI_STATUS RestoreLockBox(IN CONST EFI_GUID *Guid, IN VOID *Buffer OPTIONAL, IN OUT UINTN *Length OPTIONAL);

// The SMRAM copy of the record with this GUID, for a caller that keeps the copy in step with the buffer it
// saved by writing into the copy in place: its first byte when the record was saved from Buffer with exactly
// Length bytes, else NULL (never for a Buffer of 0, which no save takes). Those Length bytes are the
// caller's to write; the record itself stays the store's. Like every lookup it scans and walks afresh.
UINT8 *LockBoxCopyOf(IN CONST EFI_GUID *Guid, IN EFI_PHYSICAL_ADDRESS Buffer, IN UINT64 Length);
// The same, taken into the caller under link-time optimisation (a boot-script record after the lock makes
// two, one for each of its updates of the table's copy).
__attribute__((always_inline)) UINT8 *LockBoxCopyOfInline(IN CONST EFI_GUID *Guid, IN EFI_PHYSICAL_ADDRESS Buffer,
                                                          IN UINT64 Length);

// The SMRAM copy of the record with this GUID and, in *Length, how many bytes it holds, when the record was
// saved from Buffer (whatever its length), else NULL with *Length untouched (never for a Buffer of 0).
// Read-only for the caller: for one that takes a buffer's size from what was saved.
CONST UINT8 *LockBoxCopyAndLength(IN CONST EFI_GUID *Guid, IN EFI_PHYSICAL_ADDRESS Buffer, OUT UINT64 *Length);
// Whether a record with this GUID has been saved, by this module or by any other sharing the store.
__attribute__((always_inline)) BOOLEAN LockBoxSaved(IN CONST EFI_GUID *Guid);

// The LockBox store library's initialiser and tear-down (chained by cmake/Libraries.cmake).
EFI_STATUS LockBoxStoreInitialize(VOID);
VOID LockBoxStoreTearDown(VOID);
}

#endif  // SATA_S3_RESUME_LOCK_BOX_LIB_H_
