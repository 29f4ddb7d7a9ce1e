// SPDX-License-Identifier: BSD-2-Clause
// The inline append after the lock: the configuration-write record of every register of every request,
// taken into the capture's loop under link-time optimisation. It is fenced here, apart from the general
// path (BootScriptTable.cpp), under one rule: for the records it takes it leaves exactly what
// BootScriptAppendEntry would leave (the table's bytes, its LockBox copy's bytes, the private data and the
// status), and every other record, and every case it does not take, it hands to BootScriptAppendEntry,
// untouched, and to nothing else. It takes a record of 13 to 29 bytes to the SMM instance after the lock,
// outside the first record after a resume, when the table's LockBox copy is this table's and the record
// fits with its terminate record. A test runs both paths over the same records and compares every byte.
#include "resume/BootScriptState.h"
#include "resume/LockBoxLib.h"

typedef UINT64 BOOT_SCRIPT_VECTOR __attribute__((vector_size(16)));
typedef BOOT_SCRIPT_VECTOR __attribute__((aligned(1), may_alias)) BOOT_SCRIPT_UNALIGNED_VECTOR;

// Writes the 16 to 32 bytes from Offset to Closed of a closed table (the table or its SMRAM copy) as their
// first and last 16 bytes, then sets its header's length to Closed.
static __attribute__((always_inline)) VOID BootScriptPutEnds(IN UINT8 *Base, IN UINT32 Offset,
                                                             IN BOOT_SCRIPT_VECTOR First,
                                                             IN BOOT_SCRIPT_VECTOR Last, IN UINT32 Closed) {
  *(BOOT_SCRIPT_UNALIGNED_VECTOR *)(Base + Offset) = First;
  *(BOOT_SCRIPT_UNALIGNED_VECTOR *)(Base + Closed - 16) = Last;
  ((EFI_BOOT_SCRIPT_TABLE_HEADER *)Base)->TableLength = Closed;
}

typedef UINT16 __attribute__((aligned(1), may_alias)) BOOT_SCRIPT_UNALIGNED_UINT16;
typedef UINT32 __attribute__((aligned(1), may_alias)) BOOT_SCRIPT_UNALIGNED_UINT32;

// The terminate record's bytes, OpCode then Length, in the low three bytes of a little-endian word.
#define BOOT_SCRIPT_TERMINATE_WORD \
  ((UINT32)S3_BOOT_SCRIPT_LIB_TERMINATE_OPCODE | ((UINT32)sizeof(EFI_BOOT_SCRIPT_TERMINATE) << 16))
static_assert(offsetof(EFI_BOOT_SCRIPT_TERMINATE, OpCode) == 0 && sizeof(UINT16) == 2,
              "the terminate record's OpCode is its first two bytes");

// SmmLocked set and BackFromS3 clear, the two adjacent flags read as one 16-bit word: TRUE is 1 wherever
// this library sets a flag, and any other byte sends the record to the general path, which tests each
// flag as it always has.
static __attribute__((always_inline)) BOOLEAN BootScriptLockedNotBack(IN CONST SCRIPT_TABLE_PRIVATE_DATA *Table) {
  static_assert(offsetof(SCRIPT_TABLE_PRIVATE_DATA, BackFromS3) == offsetof(SCRIPT_TABLE_PRIVATE_DATA, SmmLocked) + 1,
                "the two flags are adjacent bytes");
  return *(CONST BOOT_SCRIPT_UNALIGNED_UINT16 *)&Table->SmmLocked == (UINT16)TRUE;
}

// The records this path takes, appended as the general path would append them. Anything else, and every
// failure, goes to BootScriptAppendEntry, which decides the status in its own order (its lookup finds what
// this one found: nothing changes in between).
extern "C" EFI_STATUS BootScriptAppendEntryInline(IN UINT8 *Entry, IN UINT8 Length) {
  SCRIPT_TABLE_PRIVATE_DATA *Table = mS3BootScriptTablePtr;
  UINT32 Span = (UINT32)Length + (UINT32)sizeof(EFI_BOOT_SCRIPT_TERMINATE);
  if (Table != NULL && Table == mS3BootScriptTableSmmPtr && BootScriptLockedNotBack(Table) && Table->InSmm &&
      Span >= 16 && Span <= 32) {
    // Taken before the stores into the copy, which the compiler cannot tell from the private data.
    EFI_PHYSICAL_ADDRESS TableBase = Table->TableBase;
    UINT64 Size = BootScriptTableSize(Table);
    UINT32 Offset = Table->TableLength;
    UINT32 Closed = Offset + Span;
    UINT8 *Base = (UINT8 *)(UINTN)TableBase;
    BOOT_SCRIPT_VECTOR First;
    BOOT_SCRIPT_VECTOR Last;
    // The two updates of the copy, each after its own lookup: one copy of the lookup's code, run twice.
#pragma clang loop unroll(disable)
    for (UINT32 Update = 0; Update < 2; Update++) {
      UINT8 *Copy = LockBoxCopyOfInline(&gBootScriptTableLockBoxGuid, TableBase, Size);
      if (Update != 0) {
        BootScriptCopyHeaderLength(Copy, Closed);
        break;
      }
      if (Copy == NULL || (UINT64)Offset + Span > Size) {
        return BootScriptAppendEntry(Entry, Length);
      }
      // The terminate record as one 4-byte store: its three bytes, and a fourth the local has room for
      // (the record is at most 29 bytes of it) and that no copy takes, since a copy ends at Closed.
      *(BOOT_SCRIPT_UNALIGNED_UINT32 *)(Entry + Length) = BOOT_SCRIPT_TERMINATE_WORD;
      // The local is read once, as its first and last 16 bytes (they overlap in the middle), and the copy,
      // then the table, are written from what was read: one load of each end instead of one per copy.
      First = *(CONST BOOT_SCRIPT_UNALIGNED_VECTOR *)Entry;
      Last = *(CONST BOOT_SCRIPT_UNALIGNED_VECTOR *)(Entry + Span - 16);
      *(BOOT_SCRIPT_UNALIGNED_VECTOR *)(Copy + Offset) = First;
      *(BOOT_SCRIPT_UNALIGNED_VECTOR *)(Copy + Closed - 16) = Last;
    }
    BootScriptPutEnds(Base, Offset, First, Last, Closed);
    Table->TableLength = Offset + Length;
    return EFI_SUCCESS;
  }
  return BootScriptAppendEntry(Entry, Length);
}
