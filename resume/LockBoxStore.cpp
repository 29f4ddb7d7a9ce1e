// SPDX-License-Identifier: BSD-2-Clause
// The SMM LockBox store's data operations: save, mark, update and restore named SMRAM copies of buffers.
// Every operation looks the published context up afresh, so it always works on the queue of whichever
// module published it; nothing is cached.
#include "kit/BaseMemoryLib.h"
#include "kit/SmmServicesTable.h"
#include "resume/LockBoxLayout.h"
#include "resume/LockBoxLib.h"

// Scans the SMM configuration table for the LockBox entry. With no SMM services table (SMM base missing
// at load) there is nothing to scan. The table pointer and its count are read once per scan: nothing in
// the scan can change them.
extern "C" __attribute__((noinline)) LOCK_BOX_SMM_CONTEXT *FindLockBoxContext(VOID) {
  CONST EFI_SMM_SYSTEM_TABLE2 *Smst = gSmst;
  if (Smst == NULL) {
    return NULL;
  }
  CONST EFI_CONFIGURATION_TABLE *Table = Smst->SmmConfigurationTable;
  CONST UINTN Count = Smst->NumberOfTableEntries;
  if (Table == NULL) {
    return NULL;
  }
  for (UINTN Index = 0; Index < Count; Index++) {
    if (CompareGuid(&Table[Index].VendorGuid, &gEfiSmmLockBoxCommunicationGuid)) {
      return (LOCK_BOX_SMM_CONTEXT *)Table[Index].VendorTable;
    }
  }
  return NULL;
}

// Whether a record lies wholly inside SMRAM: its first and its last byte do. SMRAM comes in whole pages, so
// no gap between two of its ranges is as narrow as a record: both ends inside means the record is inside.
static BOOLEAN LockBoxRecordInSmram(IN CONST LOCK_BOX_RECORD *Record) {
  return SmramSnapshotOverlaps((UINT64)(UINTN)Record, 1) &&
         SmramSnapshotOverlaps((UINT64)(UINTN)Record + sizeof(LOCK_BOX_RECORD) - 1, 1);
}

// Whether [Address, Address + Length) shares a byte with [Start, Start + Size): one of the two starts
// inside the other. Each start is measured from the other's, so no sum can wrap.
static BOOLEAN LockBoxRangesMeet(IN UINT64 Address, IN UINT64 Length, IN UINT64 Start, IN UINT64 Size) {
  UINT64 Distance = Address - Start;
  return Distance < Size || 0 - Distance < Length;
}

// What a walk's *Records holds, past the records it walked, when [Address, Address + Length) met the
// store's own state.
#define LOCK_BOX_WALK_MET_STATE (LOCK_BOX_MAX_RECORDS + 2)

// Walks the queue from the head in save order, as the resume path walks it, and returns the first record
// whose GUID matches (none for a NULL Guid), with *Records the records walked. The walk follows only links
// to records wholly inside SMRAM and takes at most LOCK_BOX_MAX_RECORDS of them: a link out of SMRAM (to
// a forged record) or a loop that never comes back to the head ends it with NULL and *Records past the
// limit, as does a missing context or a missing SMRAM map.
// [Address, Address + Length) is a caller's buffer, checked on the way against the store's own state: the
// context, the queue head, and each record and its copy up to the match. A buffer that shares a byte with
// one of them, or wraps past 2^64, ends the walk with NULL and *Records LOCK_BOX_WALK_MET_STATE. An empty
// buffer at 0 meets nothing: none of the state lies at 0 or reaches 2^64.
static __attribute__((noinline, minsize)) LOCK_BOX_RECORD *LockBoxWalkQueue(IN CONST EFI_GUID *Guid OPTIONAL,
                                                                            IN UINT64 Address, IN UINT64 Length,
                                                                            OUT UINTN *Records) {
  *Records = LOCK_BOX_MAX_RECORDS + 1;
  CONST LOCK_BOX_SMM_CONTEXT *Context = FindLockBoxContext();
  // Without a map of SMRAM no record can be told from a forged one: the walk fails closed.
  if (Context == NULL || Context->QueueAddress == 0 || mSmramSnapshotCount == 0) {
    return NULL;
  }
  CONST LIST_ENTRY *Head = (CONST LIST_ENTRY *)(UINTN)Context->QueueAddress;
  if (Address + Length < Address || LockBoxRangesMeet(Address, Length, (UINT64)(UINTN)Context, sizeof(*Context)) ||
      LockBoxRangesMeet(Address, Length, (UINT64)(UINTN)Head, sizeof(*Head))) {
    *Records = LOCK_BOX_WALK_MET_STATE;
    return NULL;
  }
  UINTN Walked = 0;
  for (LIST_ENTRY *Link = Head->ForwardLink; Link != Head; Link = Link->ForwardLink) {
    LOCK_BOX_RECORD *Record = LOCK_BOX_RECORD_FROM_LINK(Link);
    if (Walked == LOCK_BOX_MAX_RECORDS || !LockBoxRecordInSmram(Record)) {
      return NULL;
    }
    Walked++;
    if (LockBoxRangesMeet(Address, Length, (UINT64)(UINTN)Record, sizeof(*Record)) ||
        LockBoxRangesMeet(Address, Length, Record->SmramCopy, Record->Length)) {
      *Records = LOCK_BOX_WALK_MET_STATE;
      return NULL;
    }
    if (Guid != NULL && CompareGuid(&Record->Guid, Guid)) {
      *Records = Walked;
      return Record;
    }
  }
  *Records = Walked;
  return NULL;
}

// Whether [Address, Address + Length) shares a byte with the store's own state, or wraps past 2^64.
static BOOLEAN LockBoxStateMeets(IN UINT64 Address, IN UINT64 Length) {
  UINTN Records;
  LockBoxWalkQueue(NULL, Address, Length, &Records);
  return Records == LOCK_BOX_WALK_MET_STATE;
}

// A lookup has no use for the count: it lands in a word of its own, so the call is a jump.
static UINTN mLockBoxLookupRecords;

extern "C" __attribute__((noinline)) LOCK_BOX_RECORD *FindLockBoxByGuid(IN CONST EFI_GUID *Guid) {
  return LockBoxWalkQueue(Guid, 0, 0, &mLockBoxLookupRecords);
}

// FindLockBoxByGuid with its common case taken inline: the record first in the queue, lying in the first
// range of SMRAM. That is the first record the general walk would reach and check, so what this finds is
// what it finds; anything else goes to it, which scans and walks afresh from the start.
extern "C" LOCK_BOX_RECORD *FindLockBoxByGuidInline(IN CONST EFI_GUID *Guid) {
  CONST LOCK_BOX_SMM_CONTEXT *Context = FindLockBoxContext();
  if (Context != NULL && Context->QueueAddress != 0 && mSmramSnapshotCount != 0) {
    CONST LIST_ENTRY *Head = (CONST LIST_ENTRY *)(UINTN)Context->QueueAddress;
    LOCK_BOX_RECORD *Record = LOCK_BOX_RECORD_FROM_LINK(Head->ForwardLink);
    // Wholly inside the first range of SMRAM, which is whole pages, so never smaller than a record; a
    // record below its start wraps to an offset past any size.
    UINT64 Offset = (UINT64)(UINTN)Record - mSmramSnapshot[0].CpuStart;
    if (Head->ForwardLink != Head && Offset <= mSmramSnapshot[0].PhysicalSize - sizeof(LOCK_BOX_RECORD) &&
        CompareGuid(&Record->Guid, Guid)) {
      return Record;
    }
  }
  return FindLockBoxByGuid(Guid);
}

// The copy of what was saved from Buffer, Length bytes, found by a lookup of Guid: NULL for no record, or
// for one saved from elsewhere or with another length.
static __attribute__((always_inline)) UINT8 *LockBoxCopyOfRecord(IN CONST LOCK_BOX_RECORD *Record,
                                                                IN EFI_PHYSICAL_ADDRESS Buffer, IN UINT64 Length) {
  if (Record == NULL || Record->Buffer != Buffer || Record->Length != Length) {
    return NULL;
  }
  return (UINT8 *)(UINTN)Record->SmramCopy;
}

extern "C" UINT8 *LockBoxCopyOfInline(IN CONST EFI_GUID *Guid, IN EFI_PHYSICAL_ADDRESS Buffer, IN UINT64 Length) {
  return LockBoxCopyOfRecord(FindLockBoxByGuidInline(Guid), Buffer, Length);
}

extern "C" UINT8 *LockBoxCopyOf(IN CONST EFI_GUID *Guid, IN EFI_PHYSICAL_ADDRESS Buffer, IN UINT64 Length) {
  return LockBoxCopyOfRecord(FindLockBoxByGuid(Guid), Buffer, Length);
}

extern "C" CONST UINT8 *LockBoxCopyAndLength(IN CONST EFI_GUID *Guid, IN EFI_PHYSICAL_ADDRESS Buffer,
                                             OUT UINT64 *Length) {
  CONST LOCK_BOX_RECORD *Record = FindLockBoxByGuid(Guid);
  if (Record == NULL || Record->Buffer != Buffer) {
    return NULL;
  }
  *Length = Record->Length;
  return (CONST UINT8 *)(UINTN)Record->SmramCopy;
}

extern "C" BOOLEAN LockBoxSaved(IN CONST EFI_GUID *Guid) { return FindLockBoxByGuid(Guid) != NULL; }

// Copies Length bytes at Source into fresh SMRAM pages and appends a record for them at the queue's tail,
// saved from Buffer (where an in-place restore writes them). A GUID can be saved once, the queue holds at
// most LOCK_BOX_MAX_RECORDS records, and the record and its pages are never freed.
extern "C" EFI_STATUS SaveLockBoxFrom(IN CONST EFI_GUID *Guid, IN VOID *Buffer, IN CONST VOID *Source,
                                      IN UINTN Length) {
  if (Guid == NULL || Buffer == NULL || Source == NULL || Length == 0) {
    return EFI_INVALID_PARAMETER;
  }
  // Buffer is where an in-place restore writes: never the store's own state. The queue holds at most
  // LOCK_BOX_MAX_RECORDS records: no walk, the store's or the resume path's, goes further.
  UINTN Records;
  if (LockBoxWalkQueue(Guid, (UINT64)(UINTN)Buffer, Length, &Records) != NULL) {
    return EFI_ALREADY_STARTED;
  }
  if (Records >= LOCK_BOX_MAX_RECORDS) {
    return Records == LOCK_BOX_MAX_RECORDS      ? EFI_OUT_OF_RESOURCES
           : Records == LOCK_BOX_WALK_MET_STATE ? EFI_ACCESS_DENIED
                                                : EFI_NOT_FOUND;
  }
  LOCK_BOX_SMM_CONTEXT *Context = FindLockBoxContext();

  // EFI_SIZE_TO_PAGES(Length) for the Length of at least 1 that every save has, in fewer instructions.
  UINTN Pages = (Length - 1) / EFI_PAGE_SIZE + 1;
  EFI_PHYSICAL_ADDRESS SmramCopy = 0;
  EFI_STATUS Status = gSmst->SmmAllocatePages(AllocateAnyPages, EfiRuntimeServicesData, Pages, &SmramCopy);
  if (EFI_ERROR(Status)) {
    return EFI_OUT_OF_RESOURCES;
  }
  LOCK_BOX_RECORD *Record = NULL;
  Status = gSmst->SmmAllocatePool(EfiRuntimeServicesData, sizeof(LOCK_BOX_RECORD), (VOID **)&Record);
  if (EFI_ERROR(Status) || Record == NULL) {
    gSmst->SmmFreePages(SmramCopy, Pages);
    return EFI_OUT_OF_RESOURCES;
  }

  CopyMem((VOID *)(UINTN)SmramCopy, Source, Length);
  Record->Signature = LOCK_BOX_RECORD_SIGNATURE;
  CopyGuid(&Record->Guid, Guid);
  Record->Buffer = (EFI_PHYSICAL_ADDRESS)(UINTN)Buffer;
  Record->Length = Length;
  Record->Attributes = 0;
  Record->SmramCopy = SmramCopy;

  LIST_ENTRY *Head = (LIST_ENTRY *)(UINTN)Context->QueueAddress;
  Record->Link.ForwardLink = Head;
  Record->Link.BackLink = Head->BackLink;
  Head->BackLink->ForwardLink = &Record->Link;
  Head->BackLink = &Record->Link;
  return EFI_SUCCESS;
}

extern "C" EFI_STATUS SaveLockBox(IN CONST EFI_GUID *Guid, IN VOID *Buffer, IN UINTN Length) {
  return SaveLockBoxFrom(Guid, Buffer, Buffer, Length);
}

// Replaces a record's attribute word with 0, the in-place bit or the S3-only bit: no record holds both (an
// in-place restore outside a resume would hand out an S3-only record), nor any other bit. A record that
// holds the S3-only bit keeps exactly that word: marking it in place, or clearing the bit (after which it
// could be marked in place), would let it be restored outside a resume.
extern "C" EFI_STATUS SetLockBoxAttributes(IN CONST EFI_GUID *Guid, IN UINT64 Attributes) {
  static_assert(LOCK_BOX_ATTRIBUTE_RESTORE_IN_PLACE < LOCK_BOX_ATTRIBUTE_RESTORE_IN_S3_ONLY &&
                    LOCK_BOX_ATTRIBUTE_RESTORE_IN_S3_ONLY == 2,
                "the words a record may hold are exactly 0, 1 and 2");
  if (Guid == NULL || Attributes > LOCK_BOX_ATTRIBUTE_RESTORE_IN_S3_ONLY) {
    return EFI_INVALID_PARAMETER;
  }
  LOCK_BOX_RECORD *Record = FindLockBoxByGuid(Guid);
  if (Record == NULL) {
    return EFI_NOT_FOUND;
  }
  if ((Record->Attributes & LOCK_BOX_ATTRIBUTE_RESTORE_IN_S3_ONLY) != 0 &&
      Attributes != LOCK_BOX_ATTRIBUTE_RESTORE_IN_S3_ONLY) {
    return EFI_INVALID_PARAMETER;
  }
  Record->Attributes = Attributes;
  return EFI_SUCCESS;
}

// Overwrites Length bytes of a record's SMRAM copy at Offset. The record never grows, and nothing but the
// copy changes: the saved-from memory, the length and the attributes stay as they were.
extern "C" EFI_STATUS UpdateLockBox(IN CONST EFI_GUID *Guid, IN UINTN Offset, IN CONST VOID *Buffer,
                                    IN UINTN Length) {
  if (Guid == NULL || Buffer == NULL || Length == 0) {
    return EFI_INVALID_PARAMETER;
  }
  LOCK_BOX_RECORD *Record = FindLockBoxByGuid(Guid);
  if (Record == NULL) {
    return EFI_NOT_FOUND;
  }
  // Offset + Length > Record->Length, written so that a sum past 64 bits also counts as too long.
  if (Offset > Record->Length || Length > Record->Length - Offset) {
    return EFI_BUFFER_TOO_SMALL;
  }
  CopyMem((UINT8 *)(UINTN)Record->SmramCopy + Offset, Buffer, Length);
  return EFI_SUCCESS;
}

// Copies a record's SMRAM copy into Buffer (room *Length), or, with both NULL, back to the address it was
// saved from when the record allows that. After SMM ready-to-lock an S3-only record is handed out only
// while an S3 resume is in progress.
extern "C" EFI_STATUS RestoreLockBox(IN CONST EFI_GUID *Guid, IN VOID *Buffer OPTIONAL,
                                     IN OUT UINTN *Length OPTIONAL) {
  if (Guid == NULL || (Buffer == NULL) != (Length == NULL)) {
    return EFI_INVALID_PARAMETER;
  }
  LOCK_BOX_RECORD *Record = FindLockBoxByGuid(Guid);
  if (Record == NULL) {
    return EFI_NOT_FOUND;
  }
  if ((Record->Attributes & LOCK_BOX_ATTRIBUTE_RESTORE_IN_S3_ONLY) != 0 && mLockBoxSmmReadyToLock &&
      !mLockBoxDuringS3Resume) {
    return EFI_ACCESS_DENIED;
  }

  VOID *Destination = Buffer;
  if (Destination == NULL) {
    if ((Record->Attributes & LOCK_BOX_ATTRIBUTE_RESTORE_IN_PLACE) == 0) {
      return EFI_WRITE_PROTECTED;
    }
    Destination = (VOID *)(UINTN)Record->Buffer;
  }
  // Neither the bytes restored nor the length handed back may land in the store's own state. No Length is
  // a cell at 0, which meets nothing.
  if (LockBoxStateMeets((UINT64)(UINTN)Destination, Record->Length) ||
      LockBoxStateMeets((UINT64)(UINTN)Length, sizeof(*Length))) {
    return EFI_ACCESS_DENIED;
  }
  if (Length != NULL) {
    // The needed length is handed back whether or not the caller's room was enough.
    UINTN Room = *Length;
    *Length = Record->Length;
    if (Room < Record->Length) {
      return EFI_BUFFER_TOO_SMALL;
    }
  }
  CopyMem(Destination, (VOID *)(UINTN)Record->SmramCopy, Record->Length);
  return EFI_SUCCESS;
}
