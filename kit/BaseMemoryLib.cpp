// SPDX-License-Identifier: BSD-2-Clause
// Base memory operations. Each is compiled without builtin recognition so that the compiler cannot turn
// it into a call to memcpy or memset, which in this image are themselves these functions.
//
// The copies a request makes are small (the 13-byte command; each record of 20 to 26 bytes with its
// terminate record, into the table's LockBox copy and into the table) and run inside an SMI, which stops
// every processor. Up to 32 bytes are moved as two wide loads from the two ends of the range and two
// stores, which overlap in the middle (the bytes stored twice get the same value both times); longer
// ranges go 16 bytes at a time.
#include "kit/BaseMemoryLib.h"

#define KIT_NO_BUILTIN __attribute__((no_builtin))
// Called from every module part, each call with a length known only at run time: one copy of each
// operation in the image, not one per caller.
#define KIT_OUT_OF_LINE __attribute__((noinline))

// Views of memory at any alignment (a record inside a packed table, a GUID inside a packed record).
typedef UINT64 KIT_UINT128 __attribute__((vector_size(16)));
typedef KIT_UINT128 __attribute__((aligned(1), may_alias)) KIT_UNALIGNED_UINT128;
typedef UINT64 __attribute__((aligned(1), may_alias)) KIT_UNALIGNED_UINT64;
typedef UINT32 __attribute__((aligned(1), may_alias)) KIT_UNALIGNED_UINT32;
typedef UINT16 __attribute__((aligned(1), may_alias)) KIT_UNALIGNED_UINT16;

namespace {

// Loads and stores of one width at any alignment. (The alignment attribute lives on the typedefs, which a
// template argument would strip: each width is spelled out.)
__attribute__((always_inline)) inline KIT_UINT128 Load(CONST UINT8 *Source, KIT_UINT128) {
  return *(CONST KIT_UNALIGNED_UINT128 *)Source;
}
__attribute__((always_inline)) inline UINT64 Load(CONST UINT8 *Source, UINT64) {
  return *(CONST KIT_UNALIGNED_UINT64 *)Source;
}
__attribute__((always_inline)) inline UINT32 Load(CONST UINT8 *Source, UINT32) {
  return *(CONST KIT_UNALIGNED_UINT32 *)Source;
}
__attribute__((always_inline)) inline UINT16 Load(CONST UINT8 *Source, UINT16) {
  return *(CONST KIT_UNALIGNED_UINT16 *)Source;
}
__attribute__((always_inline)) inline VOID Store(UINT8 *Destination, KIT_UINT128 Value) {
  *(KIT_UNALIGNED_UINT128 *)Destination = Value;
}
__attribute__((always_inline)) inline VOID Store(UINT8 *Destination, UINT64 Value) {
  *(KIT_UNALIGNED_UINT64 *)Destination = Value;
}
__attribute__((always_inline)) inline VOID Store(UINT8 *Destination, UINT32 Value) {
  *(KIT_UNALIGNED_UINT32 *)Destination = Value;
}
__attribute__((always_inline)) inline VOID Store(UINT8 *Destination, UINT16 Value) {
  *(KIT_UNALIGNED_UINT16 *)Destination = Value;
}

// Moves Length bytes, sizeof(T) <= Length <= 2 * sizeof(T), as the first and the last sizeof(T) bytes:
// both are read before either is stored, so the ranges may overlap in either direction.
template <typename T>
__attribute__((always_inline)) inline VOID MoveEnds(UINT8 *Destination, CONST UINT8 *Source, UINTN Length) {
  T First = Load(Source, T());
  T Last = Load(Source + Length - sizeof(T), T());
  Store(Destination, First);
  Store(Destination + Length - sizeof(T), Last);
}

}  // namespace

extern "C" {

KIT_NO_BUILTIN KIT_OUT_OF_LINE VOID *CopyMem(OUT VOID *DestinationBuffer, IN CONST VOID *SourceBuffer, IN UINTN Length) {
  UINT8 *Destination = (UINT8 *)DestinationBuffer;
  CONST UINT8 *Source = (CONST UINT8 *)SourceBuffer;
  if (Length <= 32) {
    if (Length >= 16) {
      MoveEnds<KIT_UINT128>(Destination, Source, Length);
    } else if (Length >= 8) {
      MoveEnds<UINT64>(Destination, Source, Length);
    } else if (Length >= 4) {
      MoveEnds<UINT32>(Destination, Source, Length);
    } else if (Length >= 2) {
      MoveEnds<UINT16>(Destination, Source, Length);
    } else if (Length == 1) {
      *Destination = *Source;
    }
    return DestinationBuffer;
  }
  // Forwards unless the destination starts inside the source: moving up from the start, a chunk is read
  // before any store can reach it. Compared as addresses, since the two buffers need not belong to one
  // object; a destination below the source wraps to a large difference. The last 16 bytes (the first,
  // going backwards) are read before the loop, which may overwrite them, and stored after it.
  if ((UINTN)Destination - (UINTN)Source >= Length) {
    KIT_UINT128 Last = Load(Source + Length - 16, KIT_UINT128());
#pragma clang loop vectorize(disable) interleave(disable) unroll(disable)
    for (UINTN Offset = 0; Offset < Length - 16; Offset += 16) {
      Store(Destination + Offset, Load(Source + Offset, KIT_UINT128()));
    }
    Store(Destination + Length - 16, Last);
  } else {
    KIT_UINT128 First = Load(Source, KIT_UINT128());
#pragma clang loop vectorize(disable) interleave(disable) unroll(disable)
    for (UINTN Offset = Length; Offset > 16;) {
      Offset -= 16;
      Store(Destination + Offset, Load(Source + Offset, KIT_UINT128()));
    }
    Store(Destination, First);
  }
  return DestinationBuffer;
}

// Only start-up fills memory (the two 24-byte private-data instances, zeroed when created; nothing on the
// request path calls it, and the compiler emits no memset there): one byte at a time is the shortest fill,
// and SMRAM and flash are what it saves.
KIT_NO_BUILTIN KIT_OUT_OF_LINE VOID *SetMem(OUT VOID *Buffer, IN UINTN Length, IN UINT8 Value) {
  UINT8 *Destination = (UINT8 *)Buffer;
#pragma clang loop vectorize(disable) interleave(disable) unroll(disable)
  for (UINTN Index = 0; Index < Length; Index++) {
    Destination[Index] = Value;
  }
  return Buffer;
}

VOID *ZeroMem(OUT VOID *Buffer, IN UINTN Length) { return SetMem(Buffer, Length, 0); }

KIT_NO_BUILTIN INTN CompareMem(IN CONST VOID *DestinationBuffer, IN CONST VOID *SourceBuffer, IN UINTN Length) {
  CONST UINT8 *Left = (CONST UINT8 *)DestinationBuffer;
  CONST UINT8 *Right = (CONST UINT8 *)SourceBuffer;
#pragma clang loop vectorize(disable) interleave(disable) unroll(disable)
  for (UINTN Index = 0; Index < Length; Index++) {
    if (Left[Index] != Right[Index]) {
      return (INTN)Left[Index] - (INTN)Right[Index];
    }
  }
  return 0;
}

VOID *CopyGuid(OUT EFI_GUID *DestinationGuid, IN CONST EFI_GUID *SourceGuid) {
  Store((UINT8 *)DestinationGuid, Load((CONST UINT8 *)SourceGuid, KIT_UINT128()));
  return DestinationGuid;
}

}  // extern "C"
