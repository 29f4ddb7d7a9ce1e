// Base memory operations. Each loop is compiled without builtin recognition so that the compiler cannot
// turn it into a call to memcpy or memset, which in this image are themselves these loops.
#include "kit/BaseMemoryLib.h"

#define KIT_NO_BUILTIN __attribute__((no_builtin))

extern "C" {

KIT_NO_BUILTIN VOID *CopyMem(OUT VOID *DestinationBuffer, IN CONST VOID *SourceBuffer, IN UINTN Length) {
  UINT8 *Destination = (UINT8 *)DestinationBuffer;
  CONST UINT8 *Source = (CONST UINT8 *)SourceBuffer;
  if (Destination == Source || Length == 0) {
    return DestinationBuffer;
  }
  // Copy backwards when the destination starts inside the source, so no byte is overwritten before it
  // has been read. Compared as addresses: the two buffers need not belong to one object.
  if ((UINTN)Destination > (UINTN)Source && (UINTN)Destination - (UINTN)Source < Length) {
    while (Length > 0) {
      Length--;
      Destination[Length] = Source[Length];
    }
  } else {
    for (UINTN Index = 0; Index < Length; Index++) {
      Destination[Index] = Source[Index];
    }
  }
  return DestinationBuffer;
}

KIT_NO_BUILTIN VOID *SetMem(OUT VOID *Buffer, IN UINTN Length, IN UINT8 Value) {
  UINT8 *Destination = (UINT8 *)Buffer;
  for (UINTN Index = 0; Index < Length; Index++) {
    Destination[Index] = Value;
  }
  return Buffer;
}

VOID *ZeroMem(OUT VOID *Buffer, IN UINTN Length) { return SetMem(Buffer, Length, 0); }

KIT_NO_BUILTIN INTN CompareMem(IN CONST VOID *DestinationBuffer, IN CONST VOID *SourceBuffer, IN UINTN Length) {
  CONST UINT8 *Left = (CONST UINT8 *)DestinationBuffer;
  CONST UINT8 *Right = (CONST UINT8 *)SourceBuffer;
  for (UINTN Index = 0; Index < Length; Index++) {
    if (Left[Index] != Right[Index]) {
      return (INTN)Left[Index] - (INTN)Right[Index];
    }
  }
  return 0;
}

// Every LockBox operation compares GUIDs while it scans the SMM configuration table and the record
// queue, twice per boot-script record after the lock: the 16 bytes are compared as two 64-bit halves
// rather than byte by byte. A GUID may sit at any alignment (inside a packed record), hence the
// byte-aligned view.
typedef UINT64 __attribute__((aligned(1), may_alias)) KIT_UNALIGNED_UINT64;

BOOLEAN CompareGuid(IN CONST EFI_GUID *Guid1, IN CONST EFI_GUID *Guid2) {
  CONST KIT_UNALIGNED_UINT64 *Left = (CONST KIT_UNALIGNED_UINT64 *)Guid1;
  CONST KIT_UNALIGNED_UINT64 *Right = (CONST KIT_UNALIGNED_UINT64 *)Guid2;
  return (Left[0] == Right[0] && Left[1] == Right[1]) ? TRUE : FALSE;
}

VOID *CopyGuid(OUT EFI_GUID *DestinationGuid, IN CONST EFI_GUID *SourceGuid) {
  CopyMem(DestinationGuid, SourceGuid, sizeof(EFI_GUID));
  return DestinationGuid;
}

}  // extern "C"
