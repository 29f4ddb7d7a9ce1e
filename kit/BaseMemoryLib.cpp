// Base memory operations. Each is compiled without builtin recognition so that the compiler cannot turn
// it into a call to memcpy or memset, which in this image are themselves these functions.
//
// The copies after SMM ready-to-lock are small (a record of 20 to 26 bytes, the header's 4-byte length,
// 1 to 4 data bytes) and run inside an SMI, which stops every processor: a copy moves 16, 8, 4, 2 and 1
// bytes at a time, never byte by byte, and each byte of the destination is stored exactly once (no
// overlapping wide stores), in one run of adjacent stores.
#include "kit/BaseMemoryLib.h"

#define KIT_NO_BUILTIN __attribute__((no_builtin))

// Views of memory at any alignment (a record inside a packed table, a GUID inside a packed record).
typedef UINT64 KIT_UNALIGNED_UINT128 __attribute__((vector_size(16), aligned(1), may_alias));
typedef UINT64 __attribute__((aligned(1), may_alias)) KIT_UNALIGNED_UINT64;
typedef UINT32 __attribute__((aligned(1), may_alias)) KIT_UNALIGNED_UINT32;
typedef UINT16 __attribute__((aligned(1), may_alias)) KIT_UNALIGNED_UINT16;

namespace {

// Moves one chunk of Size bytes (16, 8, 4, 2 or 1) from Source to Destination: read whole, then stored
// whole, so a chunk may overlap itself.
template <UINTN Size>
__attribute__((always_inline)) inline VOID MoveChunk(UINT8 *Destination, CONST UINT8 *Source) {
  if constexpr (Size == 16) {
    *(KIT_UNALIGNED_UINT128 *)Destination = *(CONST KIT_UNALIGNED_UINT128 *)Source;
  } else if constexpr (Size == 8) {
    *(KIT_UNALIGNED_UINT64 *)Destination = *(CONST KIT_UNALIGNED_UINT64 *)Source;
  } else if constexpr (Size == 4) {
    *(KIT_UNALIGNED_UINT32 *)Destination = *(CONST KIT_UNALIGNED_UINT32 *)Source;
  } else if constexpr (Size == 2) {
    *(KIT_UNALIGNED_UINT16 *)Destination = *(CONST KIT_UNALIGNED_UINT16 *)Source;
  } else {
    *Destination = *Source;
  }
}

}  // namespace

extern "C" {

KIT_NO_BUILTIN VOID *CopyMem(OUT VOID *DestinationBuffer, IN CONST VOID *SourceBuffer, IN UINTN Length) {
  UINT8 *Destination = (UINT8 *)DestinationBuffer;
  CONST UINT8 *Source = (CONST UINT8 *)SourceBuffer;
  // Forwards unless the destination starts inside the source: moving up from the start, a chunk is read
  // before its store can reach any byte not yet read. Compared as addresses, since the two buffers need
  // not belong to one object; a destination below the source wraps to a large difference.
  if ((UINTN)Destination - (UINTN)Source >= Length) {
#pragma clang loop vectorize(disable) interleave(disable) unroll(disable)
    for (; Length >= 16; Length -= 16, Destination += 16, Source += 16) {
      MoveChunk<16>(Destination, Source);
    }
    if ((Length & 8) != 0) {
      MoveChunk<8>(Destination, Source);
      Destination += 8;
      Source += 8;
    }
    if ((Length & 4) != 0) {
      MoveChunk<4>(Destination, Source);
      Destination += 4;
      Source += 4;
    }
    if ((Length & 2) != 0) {
      MoveChunk<2>(Destination, Source);
      Destination += 2;
      Source += 2;
    }
    if ((Length & 1) != 0) {
      MoveChunk<1>(Destination, Source);
    }
    return DestinationBuffer;
  }
  // Backwards, from the end down, for the same reason the other way round. Nothing to do for the same
  // range (which lands here only when Length is not 0).
  if (Destination == Source) {
    return DestinationBuffer;
  }
  Destination += Length;
  Source += Length;
  if ((Length & 1) != 0) {
    MoveChunk<1>(--Destination, --Source);
  }
  if ((Length & 2) != 0) {
    Destination -= 2;
    Source -= 2;
    MoveChunk<2>(Destination, Source);
  }
  if ((Length & 4) != 0) {
    Destination -= 4;
    Source -= 4;
    MoveChunk<4>(Destination, Source);
  }
  if ((Length & 8) != 0) {
    Destination -= 8;
    Source -= 8;
    MoveChunk<8>(Destination, Source);
  }
#pragma clang loop vectorize(disable) interleave(disable) unroll(disable)
  for (Length &= ~(UINTN)15; Length != 0; Length -= 16) {
    Destination -= 16;
    Source -= 16;
    MoveChunk<16>(Destination, Source);
  }
  return DestinationBuffer;
}

KIT_NO_BUILTIN VOID *SetMem(OUT VOID *Buffer, IN UINTN Length, IN UINT8 Value) {
  UINT8 *Destination = (UINT8 *)Buffer;
  UINT64 Pattern = Value * 0x0101010101010101ULL;
#pragma clang loop vectorize(disable) interleave(disable) unroll(disable)
  for (; Length >= 8; Length -= 8, Destination += 8) {
    *(KIT_UNALIGNED_UINT64 *)Destination = Pattern;
  }
  if ((Length & 4) != 0) {
    *(KIT_UNALIGNED_UINT32 *)Destination = (UINT32)Pattern;
    Destination += 4;
  }
  if ((Length & 2) != 0) {
    *(KIT_UNALIGNED_UINT16 *)Destination = (UINT16)Pattern;
    Destination += 2;
  }
  if ((Length & 1) != 0) {
    *Destination = Value;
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
  MoveChunk<16>((UINT8 *)DestinationGuid, (CONST UINT8 *)SourceGuid);
  return DestinationGuid;
}

}  // extern "C"
