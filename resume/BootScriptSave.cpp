// The two save operations: one PCI-configuration-write or memory-write record appended to the shared
// table, and, after the lock, copied into the table's LockBox entry before the call returns.
#include "kit/BaseMemoryLib.h"
#include "resume/BootScriptLib.h"
#include "resume/BootScriptState.h"

// A record's Length is one byte: the fixed part and the data together must fit in 255.
#define BOOT_SCRIPT_MAX_RECORD_LENGTH 0xFF

// Builds one record of the shared write layout in a local, in SMRAM when the library runs in SMM, with
// room behind it for the terminate record, and has it placed in the table. The data are Count items of
// the width's byte count, as the resume path reads them; the system itself always passes a Count of 1.
static EFI_STATUS BootScriptAppendWrite(IN UINT16 OpCode, IN S3_BOOT_SCRIPT_LIB_WIDTH Width, IN UINT64 Address,
                                        IN UINTN Count, IN VOID *Buffer) {
  if ((UINT32)Width >= (UINT32)S3BootScriptWidthMaximum || Count == 0 || Buffer == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  UINTN WidthBytes = (UINTN)1 << ((UINT32)Width & 3);
  if (Count > (BOOT_SCRIPT_MAX_RECORD_LENGTH - sizeof(EFI_BOOT_SCRIPT_PCI_CONFIG_WRITE)) / WidthBytes) {
    return EFI_INVALID_PARAMETER;
  }
  UINTN DataBytes = WidthBytes * Count;
  UINT8 Length = (UINT8)(sizeof(EFI_BOOT_SCRIPT_PCI_CONFIG_WRITE) + DataBytes);

  UINT8 Entry[BOOT_SCRIPT_MAX_RECORD_LENGTH + sizeof(EFI_BOOT_SCRIPT_TERMINATE)];
  EFI_BOOT_SCRIPT_PCI_CONFIG_WRITE *Record = (EFI_BOOT_SCRIPT_PCI_CONFIG_WRITE *)Entry;
  Record->OpCode = OpCode;
  Record->Length = Length;
  Record->Width = (UINT32)Width;
  Record->Count = (UINT32)Count;
  Record->Address = Address;
  CopyMem(Entry + sizeof(EFI_BOOT_SCRIPT_PCI_CONFIG_WRITE), Buffer, DataBytes);
  return BootScriptAppendEntry(Entry, Length);
}

// The 64-bit widths are refused for configuration writes before any room is reserved.
extern "C" EFI_STATUS S3BootScriptSavePciCfgWrite(IN S3_BOOT_SCRIPT_LIB_WIDTH Width, IN UINT64 Address,
                                                  IN UINTN Count, IN VOID *Buffer) {
  if (Width == S3BootScriptWidthUint64 || Width == S3BootScriptWidthFifoUint64 ||
      Width == S3BootScriptWidthFillUint64) {
    return EFI_INVALID_PARAMETER;
  }
  return BootScriptAppendWrite(EFI_BOOT_SCRIPT_PCI_CONFIG_WRITE_OPCODE, Width, Address, Count, Buffer);
}

extern "C" EFI_STATUS S3BootScriptSaveMemWrite(IN S3_BOOT_SCRIPT_LIB_WIDTH Width, IN UINT64 Address,
                                               IN UINTN Count, IN VOID *Buffer) {
  return BootScriptAppendWrite(EFI_BOOT_SCRIPT_MEM_WRITE_OPCODE, Width, Address, Count, Buffer);
}
