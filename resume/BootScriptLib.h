// SPDX-License-Identifier: BSD-2-Clause
// The S3 boot-script library: records appended to the table every module of the platform shares, which
// the resume path replays before the operating system runs again.
#ifndef SATA_S3_RESUME_BOOT_SCRIPT_LIB_H_
#define SATA_S3_RESUME_BOOT_SCRIPT_LIB_H_

#include "Uefi.h"

// S3_BOOT_SCRIPT_LIB_WIDTH codes; the byte count of a code is 1 << (code & 3).
typedef enum : UINT32 {
  S3BootScriptWidthUint8 = 0,
  S3BootScriptWidthUint16 = 1,
  S3BootScriptWidthUint32 = 2,
  S3BootScriptWidthUint64 = 3,
  S3BootScriptWidthFifoUint8 = 4,
  S3BootScriptWidthFifoUint16 = 5,
  S3BootScriptWidthFifoUint32 = 6,
  S3BootScriptWidthFifoUint64 = 7,
  S3BootScriptWidthFillUint8 = 8,
  S3BootScriptWidthFillUint16 = 9,
  S3BootScriptWidthFillUint32 = 10,
  S3BootScriptWidthFillUint64 = 11,
  S3BootScriptWidthMaximum
} S3_BOOT_SCRIPT_LIB_WIDTH;

// Boot-script PCI address: bus 31-24, device 23-16, function 15-8, register 7-0.
#define S3_BOOT_SCRIPT_LIB_PCI_ADDRESS(Bus, Device, Function, Register)                      \
  ((UINT64)((((UINT32)(Bus)) << 24) + (((UINT32)(Device)) << 16) + (((UINT32)(Function)) << 8) + \
            ((UINT32)(Register))))

extern "C" {
// Each appends one record and answers EFI_SUCCESS once it stands where the next resume runs it;
// EFI_INVALID_PARAMETER, with nothing recorded, for a record the resume could not run (see
// BootScriptRecordRunnable: a configuration write past register 0xFF, with address bits 63..32 set, at a
// device above 31 or a function above 7; a memory write into SMRAM or wrapping past 2^64), a 64-bit
// configuration width, an unknown width, a Count of 0 or a record longer than 255 bytes;
// EFI_OUT_OF_RESOURCES when the phase or the room refuses it.
EFI_STATUS S3BootScriptSavePciCfgWrite(IN S3_BOOT_SCRIPT_LIB_WIDTH Width, IN UINT64 Address, IN UINTN Count,
                                       IN VOID *Buffer);
EFI_STATUS S3BootScriptSaveMemWrite(IN S3_BOOT_SCRIPT_LIB_WIDTH Width, IN UINT64 Address, IN UINTN Count,
                                    IN VOID *Buffer);
// S3BootScriptSavePciCfgWrite with a Count of 1 and the item given by value: the record's data are the
// low bytes of Value, as many as the width's byte count. The same record, the same statuses.
EFI_STATUS S3BootScriptSavePciCfgWriteValue(IN S3_BOOT_SCRIPT_LIB_WIDTH Width, IN UINT64 Address, IN UINT64 Value);

// The boot-script library's initialiser and tear-down (chained after the LockBox store's).
EFI_STATUS BootScriptTableInitialize(VOID);
VOID BootScriptTableTearDown(VOID);
}

#endif  // SATA_S3_RESUME_BOOT_SCRIPT_LIB_H_
