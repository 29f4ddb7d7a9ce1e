// SPDX-License-Identifier: BSD-2-Clause
// The SMI handler. A request is refused, with EFI_SUCCESS and no effect, unless the buffer guard found at
// load approves its buffer; only then is any byte of the buffer read. The bytes the command needs are
// copied once into SMRAM and the request works on that copy alone, so a caller that rewrites its buffer
// while the request runs cannot change what is recorded.
#include "driver/SataS3Save.h"
#include "kit/BaseMemoryLib.h"

// Copies the caller's bytes into SMRAM reading each one exactly once. CopyMem may read a short range as
// two overlapping wide loads, which fetches the middle bytes twice from memory the caller can rewrite;
// here the range is read as adjacent volatile loads of 8, 4, 2 and 1 bytes (as many as its length
// takes), which can be neither widened, split nor repeated.
static VOID CopyCommandOnce(OUT SATA_S3_SAVE_COMMAND *Command, IN CONST VOID *CommBuffer, IN UINTN Length) {
  typedef CONST volatile UINT64 __attribute__((aligned(1))) CALLER_UINT64;
  typedef CONST volatile UINT32 __attribute__((aligned(1))) CALLER_UINT32;
  typedef CONST volatile UINT16 __attribute__((aligned(1))) CALLER_UINT16;
  typedef UINT64 __attribute__((aligned(1), may_alias)) SMRAM_UINT64;
  typedef UINT32 __attribute__((aligned(1), may_alias)) SMRAM_UINT32;
  typedef UINT16 __attribute__((aligned(1), may_alias)) SMRAM_UINT16;
  static_assert(sizeof(SATA_S3_SAVE_COMMAND) < 16, "one load of each width covers the whole command");
  CONST UINT8 *Source = (CONST UINT8 *)CommBuffer;
  UINT8 *Destination = (UINT8 *)Command;
  UINTN Offset = 0;
  if ((Length & 8) != 0) {
    *(SMRAM_UINT64 *)(Destination + Offset) = *(CALLER_UINT64 *)(Source + Offset);
    Offset += 8;
  }
  if ((Length & 4) != 0) {
    *(SMRAM_UINT32 *)(Destination + Offset) = *(CALLER_UINT32 *)(Source + Offset);
    Offset += 4;
  }
  if ((Length & 2) != 0) {
    *(SMRAM_UINT16 *)(Destination + Offset) = *(CALLER_UINT16 *)(Source + Offset);
    Offset += 2;
  }
  if ((Length & 1) != 0) {
    Destination[Offset] = *(CONST volatile UINT8 *)(Source + Offset);
  }
}

extern "C" {

EFI_STATUS EFIAPI SataS3SaveSmiHandler(IN EFI_HANDLE DispatchHandle, IN CONST VOID *Context OPTIONAL,
                                       IN OUT VOID *CommBuffer OPTIONAL, IN OUT UINTN *CommBufferSize OPTIONAL) {
  (VOID)Context;
  if (CommBuffer == NULL || CommBufferSize == NULL || mBufferGuard == NULL) {
    return EFI_SUCCESS;
  }

  // The size lies outside SMRAM as well: read it once, and use that one value for the guard and the copy.
  CONST UINTN BufferSize = *(volatile UINTN *)CommBufferSize;
  EFI_STATUS GuardStatus = mBufferGuard->ValidateBuffer(CommBuffer, BufferSize);
  if (EFI_ERROR(GuardStatus)) {
    return EFI_SUCCESS;
  }

  // Every command needs its command word; nothing at or past BufferSize is read.
  if (BufferSize < SATA_S3_SAVE_SIGNATURE_SIZE) {
    return EFI_BUFFER_TOO_SMALL;
  }
  SATA_S3_SAVE_COMMAND Command = {};
  CopyCommandOnce(&Command, CommBuffer, BufferSize < sizeof(Command) ? BufferSize : sizeof(Command));

  switch (Command.Signature) {
    case SATA_S3_SAVE_SIGNATURE_AHCI:
      if (BufferSize < SATA_S3_SAVE_COMMAND_SIZE) {
        return EFI_BUFFER_TOO_SMALL;
      }
      return SaveAhciControllerRegisters(&Command);
    case SATA_S3_SAVE_SIGNATURE_IDE0:
      if (BufferSize < SATA_S3_SAVE_COMMAND_SIZE) {
        return EFI_BUFFER_TOO_SMALL;
      }
      return SaveIdeControllerRegisters(&Command);
    case SATA_S3_SAVE_SIGNATURE_UREG:
      return mDriverSmst->SmiHandlerUnRegister(DispatchHandle);
    default:
      // Not a command of this driver: the guard's own verdict is the answer.
      return GuardStatus;
  }
}

}  // extern "C"
