// SPDX-License-Identifier: BSD-2-Clause
// Base memory operations of the kit. The compiler may also emit memcpy/memset/memmove/memcmp calls; the kit
// defines those symbols itself, since no C runtime is linked.
#ifndef SATA_S3_KIT_BASE_MEMORY_LIB_H_
#define SATA_S3_KIT_BASE_MEMORY_LIB_H_

#include "Base.h"

extern "C" {
// Copies Length bytes; the ranges may overlap. Returns DestinationBuffer.
VOID *CopyMem(OUT VOID *DestinationBuffer, IN CONST VOID *SourceBuffer, IN UINTN Length);
VOID *SetMem(OUT VOID *Buffer, IN UINTN Length, IN UINT8 Value);
VOID *ZeroMem(OUT VOID *Buffer, IN UINTN Length);
// 0 when equal, otherwise the difference of the first differing bytes.
INTN CompareMem(IN CONST VOID *DestinationBuffer, IN CONST VOID *SourceBuffer, IN UINTN Length);
VOID *CopyGuid(OUT EFI_GUID *DestinationGuid, IN CONST EFI_GUID *SourceGuid);

// CopyMem, with the 16 to 32 bytes of a boot-script record and its terminate record copied in line: the
// 16 bytes at each end of the range are read, then stored (they overlap in the middle, where both store
// the same bytes), so the ranges may overlap. Any other length goes to CopyMem.
__attribute__((always_inline)) inline VOID *CopyMemInline(OUT VOID *DestinationBuffer, IN CONST VOID *SourceBuffer,
                                                          IN UINTN Length) {
  typedef UINT64 VECTOR_128 __attribute__((vector_size(16)));
  typedef VECTOR_128 __attribute__((aligned(1), may_alias)) UNALIGNED_VECTOR_128;
  if (Length < 16 || Length > 32) {
    return CopyMem(DestinationBuffer, SourceBuffer, Length);
  }
  UINT8 *Destination = (UINT8 *)DestinationBuffer;
  CONST UINT8 *Source = (CONST UINT8 *)SourceBuffer;
  VECTOR_128 First = *(CONST UNALIGNED_VECTOR_128 *)Source;
  VECTOR_128 Last = *(CONST UNALIGNED_VECTOR_128 *)(Source + Length - 16);
  *(UNALIGNED_VECTOR_128 *)Destination = First;
  *(UNALIGNED_VECTOR_128 *)(Destination + Length - 16) = Last;
  return DestinationBuffer;
}

// TRUE when all 16 bytes are equal. Every LockBox operation compares the GUID of each SMM
// configuration-table entry and of each queued record it passes, twice per boot-script record after the
// lock, so the compare is inline and looks at two 64-bit halves. A GUID may sit at any alignment (inside a
// packed record), hence the byte-aligned view.
inline BOOLEAN CompareGuid(IN CONST EFI_GUID *Guid1, IN CONST EFI_GUID *Guid2) {
  typedef UINT64 __attribute__((aligned(1), may_alias)) UNALIGNED_UINT64;
  CONST UNALIGNED_UINT64 *Left = (CONST UNALIGNED_UINT64 *)Guid1;
  CONST UNALIGNED_UINT64 *Right = (CONST UNALIGNED_UINT64 *)Guid2;
  return ((Left[0] ^ Right[0]) | (Left[1] ^ Right[1])) == 0 ? TRUE : FALSE;
}
}

#endif  // SATA_S3_KIT_BASE_MEMORY_LIB_H_
