// SPDX-License-Identifier: BSD-2-Clause
// The two save operations: one PCI-configuration-write or memory-write record appended to the shared
// table, and, after the lock, copied into the table's LockBox entry before the call returns.
#include "kit/BaseMemoryLib.h"
#include "kit/SmmServicesTable.h"
#include "resume/BootScriptLib.h"
#include "resume/BootScriptState.h"

// A record's Length is one byte: the fixed part and the data together must fit in 255.
#define BOOT_SCRIPT_MAX_RECORD_LENGTH 0xFF

// What a record may hold is what the resume path runs, and nothing it would stop at. A configuration
// write's address is the boot-script PCI address with bits 63..32 clear (no extended register: the write
// reaches the function's 256-byte configuration header only), a device of at most 31 and a function of at
// most 7: exactly the bits below must be clear. Its accesses stay within the 256 bytes. A memory write's
// accesses lie wholly outside SMRAM and do not wrap past 2^64 (the resume runs the table outside SMM).
#define BOOT_SCRIPT_PCI_ADDRESS_REFUSED_BITS 0xFFFFFFFF00E0F800ULL
#define BOOT_SCRIPT_PCI_REGISTER_SPACE 0x100
static_assert((S3_BOOT_SCRIPT_LIB_PCI_ADDRESS(0xFF, 31, 7, 0xFF) & BOOT_SCRIPT_PCI_ADDRESS_REFUSED_BITS) == 0 &&
                  (S3_BOOT_SCRIPT_LIB_PCI_ADDRESS(0, 32, 0, 0) & BOOT_SCRIPT_PCI_ADDRESS_REFUSED_BITS) != 0 &&
                  (S3_BOOT_SCRIPT_LIB_PCI_ADDRESS(0, 0, 8, 0) & BOOT_SCRIPT_PCI_ADDRESS_REFUSED_BITS) != 0 &&
                  ((0xFFFFFFFFULL << 32) & ~BOOT_SCRIPT_PCI_ADDRESS_REFUSED_BITS) == 0,
              "the refused bits are the device's above 31, the function's above 7 and bits 63..32");

// Whether the resume path can run a record of this opcode at Address whose accesses cover Span bytes.
static __attribute__((always_inline)) BOOLEAN BootScriptRecordRunnable(IN UINT16 OpCode, IN UINT64 Address,
                                                                      IN UINTN Span) {
  if (OpCode == EFI_BOOT_SCRIPT_PCI_CONFIG_WRITE_OPCODE) {
    return (Address & BOOT_SCRIPT_PCI_ADDRESS_REFUSED_BITS) == 0 &&
           (Address & 0xFF) + Span <= BOOT_SCRIPT_PCI_REGISTER_SPACE;
  }
  return !SmramSnapshotOverlaps(Address, Span);
}

// Copies a record's data. Every record of this system holds one item of 1, 2, 4 or 8 bytes: that is one
// load and one store, not a call; anything else goes through CopyMem.
static inline VOID BootScriptCopyData(OUT UINT8 *Data, IN CONST VOID *Buffer, IN UINTN DataBytes) {
  typedef UINT16 __attribute__((aligned(1), may_alias)) UNALIGNED_UINT16;
  typedef UINT32 __attribute__((aligned(1), may_alias)) UNALIGNED_UINT32;
  typedef UINT64 __attribute__((aligned(1), may_alias)) UNALIGNED_UINT64;
  switch (DataBytes) {
    case 1:
      *Data = *(CONST UINT8 *)Buffer;
      break;
    case 2:
      *(UNALIGNED_UINT16 *)Data = *(CONST UNALIGNED_UINT16 *)Buffer;
      break;
    case 4:
      *(UNALIGNED_UINT32 *)Data = *(CONST UNALIGNED_UINT32 *)Buffer;
      break;
    case 8:
      *(UNALIGNED_UINT64 *)Data = *(CONST UNALIGNED_UINT64 *)Buffer;
      break;
    default:
      CopyMem(Data, Buffer, DataBytes);
      break;
  }
}

// Checks a write record's arguments and fills its 19-byte fixed part at Entry, with the record's length in
// *Length: FALSE, with nothing filled, when the record is refused (an unknown width, a Count of 0, a record
// longer than 255 bytes, or one the resume could not run). The data are Count items of the width's byte
// count, as the resume path reads them; the system itself always passes a Count of 1.
static __attribute__((always_inline)) BOOLEAN BootScriptPutFixedPart(OUT UINT8 *Entry, OUT UINT8 *Length,
                                                                     IN UINT16 OpCode,
                                                                     IN S3_BOOT_SCRIPT_LIB_WIDTH Width,
                                                                     IN UINT64 Address, IN UINTN Count) {
  if ((UINT32)Width >= (UINT32)S3BootScriptWidthMaximum || Count == 0) {
    return FALSE;
  }
  UINTN WidthBytes = (UINTN)1 << ((UINT32)Width & 3);
  if (Count > (BOOT_SCRIPT_MAX_RECORD_LENGTH - sizeof(EFI_BOOT_SCRIPT_PCI_CONFIG_WRITE)) / WidthBytes) {
    return FALSE;
  }
  UINTN DataBytes = WidthBytes * Count;
  // The bytes the accesses cover: a FIFO width (4 to 7) writes every item at the one address, the others
  // write the items at successive addresses.
  UINTN Span = ((UINT32)Width & ~3u) == S3BootScriptWidthFifoUint8 ? WidthBytes : DataBytes;
  if (!BootScriptRecordRunnable(OpCode, Address, Span)) {
    return FALSE;
  }
  *Length = (UINT8)(sizeof(EFI_BOOT_SCRIPT_PCI_CONFIG_WRITE) + DataBytes);
  EFI_BOOT_SCRIPT_PCI_CONFIG_WRITE *Record = (EFI_BOOT_SCRIPT_PCI_CONFIG_WRITE *)Entry;
  Record->OpCode = OpCode;
  Record->Length = *Length;
  Record->Width = (UINT32)Width;
  Record->Count = (UINT32)Count;
  Record->Address = Address;
  return TRUE;
}

// The local a record is built in, in SMRAM when the library runs in SMM, with room behind it for the
// terminate record.
#define BOOT_SCRIPT_ENTRY_SIZE (BOOT_SCRIPT_MAX_RECORD_LENGTH + sizeof(EFI_BOOT_SCRIPT_TERMINATE))

// A write record whose items are read from Buffer, appended through the general path,
// BootScriptAppendEntry.
static __attribute__((always_inline)) EFI_STATUS BootScriptSaveWrite(IN UINT16 OpCode,
                                                                     IN S3_BOOT_SCRIPT_LIB_WIDTH Width,
                                                                     IN UINT64 Address, IN UINTN Count,
                                                                     IN VOID *Buffer) {
  UINT8 Entry[BOOT_SCRIPT_ENTRY_SIZE];
  UINT8 Length;
  if (Buffer == NULL || !BootScriptPutFixedPart(Entry, &Length, OpCode, Width, Address, Count)) {
    return EFI_INVALID_PARAMETER;
  }
  BootScriptCopyData(Entry + sizeof(EFI_BOOT_SCRIPT_PCI_CONFIG_WRITE), Buffer,
                     ((UINTN)1 << ((UINT32)Width & 3)) * Count);
  return BootScriptAppendEntry(Entry, Length);
}

// A configuration write of one item given by value, the record of every register of every request,
// appended through BootScriptAppendEntryInline, taken into the caller. The item's eight bytes are stored
// into the local at the data, and those past the item's own lie where the terminate record goes or past the
// record's end, where no copy of the local reaches (every copy ends at the record's length or at its
// terminate record's end). One store, no test of the width and no buffer in memory.
static __attribute__((always_inline)) EFI_STATUS BootScriptSavePciWriteValue(IN S3_BOOT_SCRIPT_LIB_WIDTH Width,
                                                                             IN UINT64 Address, IN UINT64 Value) {
  UINT8 Entry[BOOT_SCRIPT_ENTRY_SIZE];
  UINT8 Length;
  if (!BootScriptPutFixedPart(Entry, &Length, EFI_BOOT_SCRIPT_PCI_CONFIG_WRITE_OPCODE, Width, Address, 1)) {
    return EFI_INVALID_PARAMETER;
  }
  typedef UINT64 __attribute__((aligned(1), may_alias)) UNALIGNED_ITEM;
  static_assert(sizeof(EFI_BOOT_SCRIPT_PCI_CONFIG_WRITE) + sizeof(UINT64) <= sizeof(Entry), "the item fits");
  *(UNALIGNED_ITEM *)(Entry + sizeof(EFI_BOOT_SCRIPT_PCI_CONFIG_WRITE)) = Value;
  return BootScriptAppendEntryInline(Entry, Length);
}

// The 64-bit widths (3, 7 and 11) are refused for configuration writes before any room is reserved. The
// test takes the low two bits alone, which also catches 15: a code the record refuses anyway, with the
// same status and nothing done.
static inline BOOLEAN BootScriptIsWidePciWidth(IN S3_BOOT_SCRIPT_LIB_WIDTH Width) {
  static_assert((S3BootScriptWidthUint64 & 3) == 3 && (S3BootScriptWidthFifoUint64 & 3) == 3 &&
                    (S3BootScriptWidthFillUint64 & 3) == 3 && S3BootScriptWidthMaximum == 12,
                "the 64-bit codes below 12 are exactly those whose low two bits are 3");
  return ((UINT32)Width & 3) == S3BootScriptWidthUint64;
}

extern "C" EFI_STATUS S3BootScriptSavePciCfgWrite(IN S3_BOOT_SCRIPT_LIB_WIDTH Width, IN UINT64 Address,
                                                  IN UINTN Count, IN VOID *Buffer) {
  if (BootScriptIsWidePciWidth(Width)) {
    return EFI_INVALID_PARAMETER;
  }
  return BootScriptSaveWrite(EFI_BOOT_SCRIPT_PCI_CONFIG_WRITE_OPCODE, Width, Address, Count, Buffer);
}

extern "C" EFI_STATUS S3BootScriptSavePciCfgWriteValue(IN S3_BOOT_SCRIPT_LIB_WIDTH Width, IN UINT64 Address,
                                                       IN UINT64 Value) {
  if (BootScriptIsWidePciWidth(Width)) {
    return EFI_INVALID_PARAMETER;
  }
  return BootScriptSavePciWriteValue(Width, Address, Value);
}

extern "C" EFI_STATUS S3BootScriptSaveMemWrite(IN S3_BOOT_SCRIPT_LIB_WIDTH Width, IN UINT64 Address,
                                               IN UINTN Count, IN VOID *Buffer) {
  return BootScriptSaveWrite(EFI_BOOT_SCRIPT_MEM_WRITE_OPCODE, Width, Address, Count, Buffer);
}
