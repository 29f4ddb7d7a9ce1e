// SPDX-License-Identifier: BSD-2-Clause
// Room for boot-script records: where the next record goes in each phase, closing the table behind it,
// and keeping the table's LockBox copy in step after the lock.
#include "kit/BaseMemoryLib.h"
#include "kit/BootServicesTable.h"
#include "kit/SmmServicesTable.h"
#include "resume/BootScriptState.h"
#include "resume/LockBoxLib.h"

// In SMM, whether a table of Pages pages at Base would share a byte with SMRAM. The boot-time instance
// and the boot services both lie outside SMRAM, where other code can write them: neither may make SMM
// write into its own memory through a table address.
static BOOLEAN BootScriptTableOverlapsSmram(IN EFI_PHYSICAL_ADDRESS Base, IN UINT64 Pages) {
  return mBootScriptSmst != NULL && SmramSnapshotOverlaps(Base, EFI_PAGES_TO_SIZE(Pages));
}

// Table pages come from reserved memory below 4 GiB, where the resume path can reach them; pages that
// overlap SMRAM are no table (they are left as they are, not handed back through the same services).
// No pages at all are asked for when no span would pass, which an empty one shows: in SMM with no SMRAM
// map every span counts as overlapping, an empty one too.
static EFI_PHYSICAL_ADDRESS BootScriptAllocateTablePages(IN UINTN Pages) {
  if (BootScriptTableOverlapsSmram(0, 0)) {
    return 0;
  }
  EFI_PHYSICAL_ADDRESS Address = BOOT_SCRIPT_MAX_ADDRESS;
  EFI_STATUS Status = gBS->AllocatePages(AllocateMaxAddress, EfiReservedMemoryType, Pages, &Address);
  return EFI_ERROR(Status) || BootScriptTableOverlapsSmram(Address, Pages) ? 0 : Address;
}

extern "C" BOOLEAN BootScriptTableUsable(IN CONST SCRIPT_TABLE_PRIVATE_DATA *Table) {
  return (UINT64)Table->TableLength + sizeof(EFI_BOOT_SCRIPT_TERMINATE) <=
             EFI_PAGES_TO_SIZE((UINT64)Table->TableMemoryPageNumber) &&
         !BootScriptTableOverlapsSmram(Table->TableBase, Table->TableMemoryPageNumber);
}

// Before the lock: creates the table at the first record and moves it to two more pages whenever the
// open pages (all but the reserve) cannot take the record and a terminate record behind it. No terminate
// record is written yet. A table that is not usable as it stands is refused.
static UINT8 *BootScriptReserveAtBootTime(IN SCRIPT_TABLE_PRIVATE_DATA *Table, IN UINT8 Length) {
  if (Table->TableBase != 0 && !BootScriptTableUsable(Table)) {
    return NULL;
  }
  if (Table->TableBase == 0) {
    EFI_PHYSICAL_ADDRESS Base = BootScriptAllocateTablePages(BOOT_SCRIPT_FIRST_PAGES);
    if (Base == 0) {
      return NULL;
    }
    EFI_BOOT_SCRIPT_TABLE_HEADER *Header = (EFI_BOOT_SCRIPT_TABLE_HEADER *)(UINTN)Base;
    Header->OpCode = S3_BOOT_SCRIPT_LIB_TABLE_OPCODE;
    Header->Length = (UINT8)sizeof(EFI_BOOT_SCRIPT_TABLE_HEADER);
    Header->Version = S3_BOOT_SCRIPT_LIB_TABLE_VERSION;
    Header->TableLength = 0;
    Table->TableLength = (UINT32)sizeof(EFI_BOOT_SCRIPT_TABLE_HEADER);
    Table->TableBase = Base;
    Table->TableMemoryPageNumber = BOOT_SCRIPT_FIRST_PAGES;
  }

  // 64-bit sums throughout, so no length can wrap.
  UINT64 Needed = (UINT64)Table->TableLength + Length + sizeof(EFI_BOOT_SCRIPT_TERMINATE);
  UINT64 OpenPages = Table->TableMemoryPageNumber > BOOT_SCRIPT_RESERVED_PAGES
                         ? (UINT64)Table->TableMemoryPageNumber - BOOT_SCRIPT_RESERVED_PAGES
                         : 0;
  if (EFI_PAGES_TO_SIZE(OpenPages) < Needed) {
    UINT64 NewPages = OpenPages + BOOT_SCRIPT_FIRST_PAGES;
    // The page count is a 16-bit field of the shared private data: a table it cannot count is refused
    // rather than recorded with a wrapped size.
    if (NewPages > BOOT_SCRIPT_MAX_PAGES) {
      return NULL;
    }
    EFI_PHYSICAL_ADDRESS NewBase = BootScriptAllocateTablePages((UINTN)NewPages);
    if (NewBase == 0) {
      return NULL;
    }
    CopyMem((VOID *)(UINTN)NewBase, (VOID *)(UINTN)Table->TableBase, Table->TableLength);
    gBS->FreePages(Table->TableBase, Table->TableMemoryPageNumber);
    Table->TableBase = NewBase;
    Table->TableMemoryPageNumber = (UINT16)NewPages;
  }

  UINT8 *Entry = (UINT8 *)(UINTN)Table->TableBase + Table->TableLength;
  Table->TableLength += Length;
  return Entry;
}

// Writes Length bytes at Offset of a closed table (the table or its SMRAM copy) and sets its header's
// length to Closed.
static __attribute__((always_inline)) VOID BootScriptPutClosed(IN UINT8 *Base, IN UINT32 Offset,
                                                               IN CONST VOID *Bytes, IN UINT32 Length,
                                                               IN UINT32 Closed) {
  CopyMem(Base + Offset, Bytes, Length);
  ((EFI_BOOT_SCRIPT_TABLE_HEADER *)Base)->TableLength = Closed;
}

// The first record after an S3 resume: the table and its LockBox copy go back to the boot-time script,
// dropping what was recorded after exit boot services in the boot before, and the new record overwrites
// the boot-time terminate record. The copy already begins with the boot-time script (it was saved from
// the copy): only its terminate record and header length are put back, from values held here, and the
// table is written from SMRAM. Nothing is read from the table, which the operating system has had since
// the resume. FALSE when the saved length cannot be a script held by this table, or when the table
// cannot be put back from the store.
static __attribute__((noinline, minsize)) BOOLEAN BootScriptRewindAfterS3(IN SCRIPT_TABLE_PRIVATE_DATA *Table,
                                                                         IN UINT8 *Copy) {
  UINT32 Length = Table->BootTimeScriptLength;
  // The restore below writes Length bytes at TableBase; never more than the table's own allocation.
  if (Length < sizeof(EFI_BOOT_SCRIPT_TABLE_HEADER) + sizeof(EFI_BOOT_SCRIPT_TERMINATE) ||
      Length > EFI_PAGES_TO_SIZE((UINTN)Table->TableMemoryPageNumber)) {
    return FALSE;
  }
  static CONST EFI_BOOT_SCRIPT_TERMINATE Terminate = {S3_BOOT_SCRIPT_LIB_TERMINATE_OPCODE,
                                                      (UINT8)sizeof(EFI_BOOT_SCRIPT_TERMINATE)};
  BootScriptPutClosed(Copy, Length - (UINT32)sizeof(Terminate), &Terminate, sizeof(Terminate), Length);
  // The store hands back the saved length in Room; Length stays the bounded one.
  UINTN Room = Length;
  EFI_STATUS Status = RestoreLockBox(&gBootScriptBootTimeScriptLockBoxGuid, (VOID *)(UINTN)Table->TableBase, &Room);
  if (EFI_ERROR(Status) || Room != Length) {
    // The boot-time script is not in the store whole (its save failed at exit boot services): the table's
    // own copy, now in step, goes back over the table instead.
    if (EFI_ERROR(RestoreLockBox(&gBootScriptTableLockBoxGuid, NULL, NULL))) {
      return FALSE;
    }
  }
  Table->TableLength = Length - (UINT32)sizeof(EFI_BOOT_SCRIPT_TERMINATE);
  Table->BackFromS3 = FALSE;
  return TRUE;
}

// No record is saved from address 0, so an instance with no table finds no copy. Marked used so that it
// keeps its own calling convention through the link: link-time optimisation would otherwise hand it the
// table's base and page count, loaded and kept by every caller, in place of the instance (25 bytes more).
extern "C" __attribute__((used)) UINT8 *BootScriptTableCopy(IN CONST SCRIPT_TABLE_PRIVATE_DATA *Table) {
  return LockBoxCopyOf(&gBootScriptTableLockBoxGuid, Table->TableBase, BootScriptTableSize(Table));
}

// After the lock, in SMM: the table never moves; the record must fit with its terminate record in what
// is left of the allocation. The record and the terminate record behind it go from SMRAM into the
// table's LockBox copy, then into the table, and the header's length follows in both: the copy is never
// written from reserved memory, which a device or a processor outside SMM can rewrite at any moment.
// Two updates of the copy per record, never a copy of the whole table, each after a fresh lookup of the
// table's LockBox record: the record with its terminate record, into the copy found and checked to be this
// table's (the whole allocation, which the record fits), then the header's length.
//
// The resume path replays the copy alone, so a record is refused with EFI_NOT_FOUND, before anything
// changes, when the copy is not this table's: never saved (its save failed at the lock), or another
// module's private table saved under the same GUID (modules keep private tables without the PCD
// protocol).
static EFI_STATUS BootScriptAppendAfterLock(IN SCRIPT_TABLE_PRIVATE_DATA *Table, IN UINT8 *Entry, IN UINT8 Length) {
  if (Table->TableBase == 0) {
    return EFI_OUT_OF_RESOURCES;
  }
  UINT8 *Copy = BootScriptTableCopy(Table);
  if (Copy == NULL) {
    return EFI_NOT_FOUND;
  }
  if (Table->BackFromS3 && !BootScriptRewindAfterS3(Table, Copy)) {
    return EFI_OUT_OF_RESOURCES;
  }
  UINT32 Offset = Table->TableLength;
  UINT64 Needed = (UINT64)Offset + Length + sizeof(EFI_BOOT_SCRIPT_TERMINATE);
  UINT64 Size = BootScriptTableSize(Table);
  if (Needed > Size) {
    return EFI_OUT_OF_RESOURCES;
  }
  EFI_BOOT_SCRIPT_TERMINATE *Terminate = (EFI_BOOT_SCRIPT_TERMINATE *)(Entry + Length);
  Terminate->OpCode = S3_BOOT_SCRIPT_LIB_TERMINATE_OPCODE;
  Terminate->Length = (UINT8)sizeof(EFI_BOOT_SCRIPT_TERMINATE);
  UINT32 Closed = (UINT32)Needed;
  CopyMem(Copy + Offset, Entry, Closed - Offset);
  BootScriptCopyHeaderLength(BootScriptTableCopy(Table), Closed);
  BootScriptPutClosed((UINT8 *)(UINTN)Table->TableBase, Offset, Entry, Closed - Offset, Closed);
  Table->TableLength = Closed - (UINT32)sizeof(EFI_BOOT_SCRIPT_TERMINATE);
  return EFI_SUCCESS;
}

// The boot-time instance: appended in reserved memory until the table is closed, then refused (only SMM
// code may add to a closed table, and only through the SMM instance). Closed is what the instance's
// SmmLocked says or, once a lock has saved it, the table address entry says: between the two locks the
// instance is still current, but code outside SMM can clear its flag. Once per record before the lock,
// out of line and built for size.
static __attribute__((noinline, minsize)) EFI_STATUS BootScriptAppendAtBootTime(
    IN SCRIPT_TABLE_PRIVATE_DATA *Table, IN UINT8 *Entry, IN UINT8 Length) {
  UINT8 *Place = Table->SmmLocked || LockBoxSaved(&gBootScriptTableBaseLockBoxGuid)
                     ? NULL
                     : BootScriptReserveAtBootTime(Table, Length);
  if (Place == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }
  CopyMem(Place, Entry, Length);
  return EFI_SUCCESS;
}

extern "C" __attribute__((noinline, minsize)) EFI_STATUS BootScriptAppendEntry(IN UINT8 *Entry,
                                                                              IN UINT8 Length) {
  // In SMM the boot-time instance serves only while boot time lasts, whether or not this module was told
  // of its end (the step returns at once on the SMM instance).
  BootScriptLeaveBootTimeIfOver();
  SCRIPT_TABLE_PRIVATE_DATA *Table = mS3BootScriptTablePtr;
  if (Table == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }
  if (Table != mS3BootScriptTableSmmPtr) {
    return BootScriptAppendAtBootTime(Table, Entry, Length);
  }
  // The SMM instance is current from SMM ready-to-lock on, filled locked and in SMM (no event clears
  // either flag again): the boot-time path (allocation, growth, boot services) is never taken through it.
  return BootScriptAppendAfterLock(Table, Entry, Length);
}

// The private TableLength stays where it was, so the next record overwrites the terminate record.
extern "C" VOID BootScriptCloseTable(IN SCRIPT_TABLE_PRIVATE_DATA *Table) {
  if (Table->TableBase == 0) {
    return;
  }
  UINT8 *Base = (UINT8 *)(UINTN)Table->TableBase;
  EFI_BOOT_SCRIPT_TERMINATE *Terminate = (EFI_BOOT_SCRIPT_TERMINATE *)(Base + Table->TableLength);
  Terminate->OpCode = S3_BOOT_SCRIPT_LIB_TERMINATE_OPCODE;
  Terminate->Length = (UINT8)sizeof(EFI_BOOT_SCRIPT_TERMINATE);
  ((EFI_BOOT_SCRIPT_TABLE_HEADER *)Base)->TableLength = Table->TableLength + (UINT32)sizeof(EFI_BOOT_SCRIPT_TERMINATE);
}
