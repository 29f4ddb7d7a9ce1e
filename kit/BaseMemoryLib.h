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
// TRUE when all 16 bytes are equal.
BOOLEAN CompareGuid(IN CONST EFI_GUID *Guid1, IN CONST EFI_GUID *Guid2);
VOID *CopyGuid(OUT EFI_GUID *DestinationGuid, IN CONST EFI_GUID *SourceGuid);
}

#endif  // SATA_S3_KIT_BASE_MEMORY_LIB_H_
