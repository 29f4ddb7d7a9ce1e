// The capture passes: every entry of a register table is read through the PCI Express window, masked and
// handed to SaveRegisterValue. A failed record does not stop a pass; each pass returns the status of its
// last record.
#include "driver/SataS3Save.h"
#include "kit/PciExpressLib.h"
#include "resume/BootScriptLib.h"

namespace {

BOOLEAN IsLocationAbsent(UINT8 Bus, UINT8 Device, UINT8 Function) {
  return Bus == SATA_S3_LOCATION_ABSENT || Device == SATA_S3_LOCATION_ABSENT || Function == SATA_S3_LOCATION_ABSENT;
}

// Walks Table at one location, starting from the running status Status. The window offset keeps only the
// low 5 device and 3 function bits, as the hardware decodes them; the boot-script address carries the
// whole bytes, as the request named them.
EFI_STATUS SaveRegisterTable(CONST REGISTER_SAVE_ENTRY *Table, UINTN Count, UINT8 Bus, UINT8 Device, UINT8 Function,
                             UINT8 SaveType, EFI_STATUS Status) {
  for (UINTN Index = 0; Index < Count; Index++) {
    CONST REGISTER_SAVE_ENTRY *Entry = &Table[Index];
    UINTN WindowOffset = PCI_EXPRESS_LIB_ADDRESS(Bus, Device, Function, Entry->Offset);
    UINT64 Value;
    switch (Entry->Width) {
      case S3BootScriptWidthUint8:
        Value = PciExpressRead8(WindowOffset);
        break;
      case S3BootScriptWidthUint16:
        Value = PciExpressRead16(WindowOffset);
        break;
      case S3BootScriptWidthUint32:
        Value = PciExpressRead32(WindowOffset);
        break;
      default:
        // Not a configuration access width: no read, no record, the running status unchanged.
        continue;
    }
    Value &= Entry->Mask;
    Status = SaveRegisterValue(S3_BOOT_SCRIPT_LIB_PCI_ADDRESS(Bus, Device, Function, Entry->Offset), Entry->Width,
                               SaveType, Value, (UINT64)PciExpressWindowAddress(WindowOffset));
  }
  return Status;
}

// The hooks see the controller location alone. The index is 16 bits wide, so at most 65535 hooks run.
VOID CallSaveHooks(UINT8 Bus, UINT8 Device, UINT8 Function) {
  for (UINT16 Index = 0; Index < 0xFFFF && mSataSaveHookList[Index] != NULL; Index++) {
    mSataSaveHookList[Index](Bus, Device, Function);
  }
}

}  // namespace

extern "C" {

EFI_STATUS SaveBridgeRegisters(IN CONST SATA_S3_SAVE_COMMAND *Command) {
  if (IsLocationAbsent(Command->BridgeBus, Command->BridgeDevice, Command->BridgeFunction)) {
    return EFI_SUCCESS;
  }
  return SaveRegisterTable(mBridgeRegisterTable, mBridgeRegisterCount, Command->BridgeBus, Command->BridgeDevice,
                           Command->BridgeFunction, Command->SaveType, EFI_SUCCESS);
}

EFI_STATUS SaveAhciControllerRegisters(IN CONST SATA_S3_SAVE_COMMAND *Command) {
  EFI_STATUS Status = SaveBridgeRegisters(Command);
  if (IsLocationAbsent(Command->ControllerBus, Command->ControllerDevice, Command->ControllerFunction)) {
    return Status;
  }
  CallSaveHooks(Command->ControllerBus, Command->ControllerDevice, Command->ControllerFunction);
  return SaveRegisterTable(mAhciRegisterTable, mAhciRegisterCount, Command->ControllerBus, Command->ControllerDevice,
                           Command->ControllerFunction, Command->SaveType, Status);
}

// In IDE mode the controller's table is read and recorded at the bridge location: the controller location
// reaches the hooks only, and is not even tested for absence.
EFI_STATUS SaveIdeControllerRegisters(IN CONST SATA_S3_SAVE_COMMAND *Command) {
  EFI_STATUS Status = SaveBridgeRegisters(Command);
  if (IsLocationAbsent(Command->BridgeBus, Command->BridgeDevice, Command->BridgeFunction)) {
    return Status;
  }
  CallSaveHooks(Command->ControllerBus, Command->ControllerDevice, Command->ControllerFunction);
  return SaveRegisterTable(mIdeRegisterTable, mIdeRegisterCount, Command->BridgeBus, Command->BridgeDevice,
                           Command->BridgeFunction, Command->SaveType, Status);
}

}  // extern "C"
