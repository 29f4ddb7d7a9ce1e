// SPDX-License-Identifier: BSD-2-Clause
// One captured register becomes one boot-script record: a PCI-configuration write for SAVE_TYPE_PCI_CONFIG,
// or, for SAVE_TYPE_MEMORY, a memory write at the register's address in the PCI Express window once the
// buffer guard has approved that range. The record's data are the low bytes of Value, taken from its own
// (little-endian) storage.
#include "driver/SataS3Save.h"
#include "kit/PciExpressLib.h"
#include "resume/BootScriptLib.h"

extern "C" {

EFI_STATUS SaveRegisterValue(IN UINT64 Address, IN UINT32 Width, IN UINT8 SaveType, IN UINT64 Value,
                             IN UINTN WindowOffset) {
  // The configuration write is the save type of every request the platform's own callers send: it is
  // tested first, and the compiler told so.
  if (__builtin_expect(SaveType == SAVE_TYPE_PCI_CONFIG, 1)) {
    return S3BootScriptSavePciCfgWriteValue((S3_BOOT_SCRIPT_LIB_WIDTH)Width, Address, Value);
  }
  if (SaveType != SAVE_TYPE_MEMORY) {
    // Neither kind of record: nothing is recorded, and the request hears why.
    return EFI_INVALID_PARAMETER;
  }
  // The handler runs no request without the guard; without it no range could be approved.
  if (mBufferGuard == NULL) {
    return EFI_ACCESS_DENIED;
  }
  // The window's address is taken here, on this path alone: a configuration write does not carry it.
  CONST UINT64 WindowAddress = (UINT64)PciExpressWindowAddress(WindowOffset);
  CONST UINT8 ByteCount = (UINT8)(1u << (Width & 3));
  EFI_STATUS Status = mBufferGuard->CheckRange(WindowAddress, ByteCount);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  return S3BootScriptSaveMemWrite((S3_BOOT_SCRIPT_LIB_WIDTH)Width, WindowAddress, 1, &Value);
}

}  // extern "C"
