// SPDX-License-Identifier: BSD-2-Clause
// The LockBox store's published layouts and its module state. The context, the queue and the records are
// read by code outside this module (other modules sharing the queue, the S3 resume path), which knows them
// only by these offsets, so every one is pinned below.
//
//   SMM configuration table                 LOCK_BOX_SMM_CONTEXT (16)     mLockBoxQueueHead
//   +---------------------------------+     +-----------------------+     +-------------+
//   | VendorGuid = LockBox comm GUID  | --> | Signature "LOCKB_64"  |     | ForwardLink | --> record 1 Link
//   | VendorTable                     |     | QueueAddress          | --> | BackLink    | --> record n Link
//   +---------------------------------+     +-----------------------+     +-------------+
//
//   LOCK_BOX_RECORD (72, SMM pool)
//   0x00 Signature "LOCKBOXD" | 0x08 Guid | 0x18 Buffer | 0x20 Length | 0x28 Attributes | 0x30 SmramCopy
//   0x38 Link.ForwardLink | 0x40 Link.BackLink      (a link points at the next record's Link, 0x38 in)
#ifndef SATA_S3_RESUME_LOCK_BOX_LAYOUT_H_
#define SATA_S3_RESUME_LOCK_BOX_LAYOUT_H_

#include "Uefi.h"

// Packed so no padding can ever creep in, and 8-aligned because every field sits at a multiple of 8 and
// the queue links are taken by address.
#define LOCK_BOX_PACKED __attribute__((packed, aligned(8)))

#define LOCK_BOX_SMM_CONTEXT_SIGNATURE SIGNATURE_64('L', 'O', 'C', 'K', 'B', '_', '6', '4')
#define LOCK_BOX_RECORD_SIGNATURE SIGNATURE_64('L', 'O', 'C', 'K', 'B', 'O', 'X', 'D')

static_assert(LOCK_BOX_SMM_CONTEXT_SIGNATURE == 0x34365F424B434F4CULL, "\"LOCKB_64\" read as a little-endian UINT64");
static_assert(LOCK_BOX_RECORD_SIGNATURE == 0x44584F424B434F4CULL, "\"LOCKBOXD\" read as a little-endian UINT64");

typedef struct LOCK_BOX_PACKED {
  UINT64 Signature;                   // 0x00 "LOCKB_64"
  EFI_PHYSICAL_ADDRESS QueueAddress;  // 0x08 address of the queue head (a LIST_ENTRY)
} LOCK_BOX_SMM_CONTEXT;

static_assert(sizeof(LOCK_BOX_SMM_CONTEXT) == 16, "published with a table size of 16");
static_assert(offsetof(LOCK_BOX_SMM_CONTEXT, Signature) == 0x00, "readers test the signature first");
static_assert(offsetof(LOCK_BOX_SMM_CONTEXT, QueueAddress) == 0x08, "readers take the queue head from here");

typedef struct LOCK_BOX_PACKED {
  UINT64 Signature;                // 0x00 "LOCKBOXD"
  EFI_GUID Guid;                   // 0x08
  EFI_PHYSICAL_ADDRESS Buffer;     // 0x18 saved-from address, target of an in-place restore
  UINT64 Length;                   // 0x20 bytes saved, never 0
  UINT64 Attributes;               // 0x28 LOCK_BOX_ATTRIBUTE_* bits
  EFI_PHYSICAL_ADDRESS SmramCopy;  // 0x30 SMRAM pages holding the copy
  LIST_ENTRY Link;                 // 0x38 in the record queue
} LOCK_BOX_RECORD;

static_assert(sizeof(LOCK_BOX_RECORD) == 72, "each record is one 72-byte pool block");
static_assert(offsetof(LOCK_BOX_RECORD, Signature) == 0x00, "published layout");
static_assert(offsetof(LOCK_BOX_RECORD, Guid) == 0x08, "records are matched by the GUID here");
static_assert(offsetof(LOCK_BOX_RECORD, Buffer) == 0x18, "the resume path restores in place to this address");
static_assert(offsetof(LOCK_BOX_RECORD, Length) == 0x20, "published layout");
static_assert(offsetof(LOCK_BOX_RECORD, Attributes) == 0x28, "the resume path tests the in-place bit here");
static_assert(offsetof(LOCK_BOX_RECORD, SmramCopy) == 0x30, "published layout");
static_assert(offsetof(LOCK_BOX_RECORD, Link) == 0x38, "a reader following a link finds the record 0x38 lower");
static_assert(offsetof(LOCK_BOX_RECORD, Link) + offsetof(LIST_ENTRY, BackLink) == 0x40, "BackLink follows ForwardLink");

#define LOCK_BOX_RECORD_FROM_LINK(LinkAddress) \
  ((LOCK_BOX_RECORD *)((UINT8 *)(LinkAddress) - offsetof(LOCK_BOX_RECORD, Link)))

extern "C" {
// Module state, one set per loaded module; all zero at load except the self-linked queue head.
extern LIST_ENTRY mLockBoxQueueHead;
extern LOCK_BOX_SMM_CONTEXT mLockBoxSmmContext;
extern BOOLEAN mLockBoxContextInstalled;
extern BOOLEAN mLockBoxSmmReadyToLock;
extern BOOLEAN mLockBoxDuringS3Resume;

// The published context (this module's or another's), or NULL when none is published or gSmst is NULL.
LOCK_BOX_SMM_CONTEXT *FindLockBoxContext(VOID);
// The first record with this GUID in the published context's queue, or NULL (also when none is published).
LOCK_BOX_RECORD *FindLockBoxByGuid(IN CONST EFI_GUID *Guid);
// The same lookup, taken into the caller under link-time optimisation (a boot-script record after the
// lock makes two, one for each of its updates of the table's copy); it scans and walks afresh like every
// other.
__attribute__((always_inline)) LOCK_BOX_RECORD *FindLockBoxByGuidInline(IN CONST EFI_GUID *Guid);
}

#endif  // SATA_S3_RESUME_LOCK_BOX_LAYOUT_H_
