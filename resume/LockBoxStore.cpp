// The SMM LockBox store's data operations.
#include "resume/LockBoxLib.h"

extern "C" EFI_STATUS SaveLockBox(IN CONST EFI_GUID *Guid, IN VOID *Buffer, IN UINTN Length) {
  (VOID)Guid;
  (VOID)Buffer;
  (VOID)Length;
  return EFI_UNSUPPORTED;
}

extern "C" EFI_STATUS SetLockBoxAttributes(IN CONST EFI_GUID *Guid, IN UINT64 Attributes) {
  (VOID)Guid;
  (VOID)Attributes;
  return EFI_UNSUPPORTED;
}

extern "C" EFI_STATUS UpdateLockBox(IN CONST EFI_GUID *Guid, IN UINTN Offset, IN CONST VOID *Buffer,
                                    IN UINTN Length) {
  (VOID)Guid;
  (VOID)Offset;
  (VOID)Buffer;
  (VOID)Length;
  return EFI_UNSUPPORTED;
}

extern "C" EFI_STATUS RestoreLockBox(IN CONST EFI_GUID *Guid, IN VOID *Buffer OPTIONAL,
                                     IN OUT UINTN *Length OPTIONAL) {
  (VOID)Guid;
  (VOID)Buffer;
  (VOID)Length;
  return EFI_UNSUPPORTED;
}
