// SPDX-License-Identifier: BSD-2-Clause
// The capture passes: every entry of a register table is read through the PCI Express window, masked and
// handed to SaveRegisterValue. A failed record does not stop a pass, and a request answers the first
// failure among its records, so that no register it lost is hidden behind a later record that was made.
// A PCI-configuration record naming a device above 31 or a function above 7 is one of those failures: the
// boot-script library refuses it (no resume could replay it), and the request answers its invalid
// parameter.
#include "driver/SataS3Save.h"
#include "kit/PciExpressLib.h"
#include "resume/BootScriptLib.h"

namespace {

BOOLEAN IsLocationAbsent(UINT8 Bus, UINT8 Device, UINT8 Function) {
  return Bus == SATA_S3_LOCATION_ABSENT || Device == SATA_S3_LOCATION_ABSENT || Function == SATA_S3_LOCATION_ABSENT;
}

// What a request has come to: the first failed record's status.
typedef struct {
  EFI_STATUS Status;
} CAPTURE_OUTCOME;

// Walks Table at one location. The window offset keeps only the low 5 device and 3 function bits, as the
// hardware decodes them; the boot-script address carries the whole bytes, as the request named them.
VOID SaveRegisterTable(CONST REGISTER_SAVE_ENTRY *Table, UINTN Count, UINT8 Bus, UINT8 Device, UINT8 Function,
                       UINT8 SaveType, CAPTURE_OUTCOME *Outcome) {
  // The running status is kept here and stored once: nothing the records call can see the outcome.
  EFI_STATUS Running = Outcome->Status;
  for (CONST REGISTER_SAVE_ENTRY *Entry = Table; Entry < Table + Count; Entry++) {
    CONST UINT32 Width = Entry->Width;
    if (Width > S3BootScriptWidthUint32) {
      // Not a configuration access width: no read, no record, the running status unchanged.
      continue;
    }
    UINTN WindowOffset = PCI_EXPRESS_LIB_ADDRESS(Bus, Device, Function, Entry->Offset);
    UINT64 Value;
    switch (Width) {
      case S3BootScriptWidthUint8:
        Value = PciExpressRead8(WindowOffset);
        break;
      case S3BootScriptWidthUint16:
        Value = PciExpressRead16(WindowOffset);
        break;
      default:
        Value = PciExpressRead32(WindowOffset);
        break;
    }
    Value &= Entry->Mask;
    EFI_STATUS Status = SaveRegisterValue(S3_BOOT_SCRIPT_LIB_PCI_ADDRESS(Bus, Device, Function, Entry->Offset),
                                          Width, SaveType, Value, WindowOffset);
    if (!EFI_ERROR(Running)) {
      Running = Status;
    }
  }
  Outcome->Status = Running;
}

// The bridge table, at the bridge location when it is present.
VOID CaptureBridge(CONST SATA_S3_SAVE_COMMAND *Command, CAPTURE_OUTCOME *Outcome) {
  if (!IsLocationAbsent(Command->BridgeBus, Command->BridgeDevice, Command->BridgeFunction)) {
    SaveRegisterTable(mBridgeRegisterTable, mBridgeRegisterCount, Command->BridgeBus, Command->BridgeDevice,
                      Command->BridgeFunction, Command->SaveType, Outcome);
  }
}

// The request's status: the first failed record's, else success.
EFI_STATUS CaptureStatus(CONST CAPTURE_OUTCOME *Outcome) { return Outcome->Status; }

// The hooks see the controller location alone. The index is 16 bits wide, so at most 65535 hooks run.
VOID CallSaveHooks(UINT8 Bus, UINT8 Device, UINT8 Function) {
  for (UINT16 Index = 0; Index < 0xFFFF && mSataSaveHookList[Index] != NULL; Index++) {
    mSataSaveHookList[Index](Bus, Device, Function);
  }
}

}  // namespace

extern "C" {

EFI_STATUS SaveBridgeRegisters(IN CONST SATA_S3_SAVE_COMMAND *Command) {
  CAPTURE_OUTCOME Outcome = {EFI_SUCCESS};
  CaptureBridge(Command, &Outcome);
  return CaptureStatus(&Outcome);
}

EFI_STATUS SaveAhciControllerRegisters(IN CONST SATA_S3_SAVE_COMMAND *Command) {
  CAPTURE_OUTCOME Outcome = {EFI_SUCCESS};
  CaptureBridge(Command, &Outcome);
  if (!IsLocationAbsent(Command->ControllerBus, Command->ControllerDevice, Command->ControllerFunction)) {
    CallSaveHooks(Command->ControllerBus, Command->ControllerDevice, Command->ControllerFunction);
    SaveRegisterTable(mAhciRegisterTable, mAhciRegisterCount, Command->ControllerBus, Command->ControllerDevice,
                      Command->ControllerFunction, Command->SaveType, &Outcome);
  }
  return CaptureStatus(&Outcome);
}

// In IDE mode the controller's table is read and recorded at the bridge location: the controller location
// reaches the hooks only, and is not even tested for absence.
EFI_STATUS SaveIdeControllerRegisters(IN CONST SATA_S3_SAVE_COMMAND *Command) {
  CAPTURE_OUTCOME Outcome = {EFI_SUCCESS};
  CaptureBridge(Command, &Outcome);
  if (!IsLocationAbsent(Command->BridgeBus, Command->BridgeDevice, Command->BridgeFunction)) {
    CallSaveHooks(Command->ControllerBus, Command->ControllerDevice, Command->ControllerFunction);
    SaveRegisterTable(mIdeRegisterTable, mIdeRegisterCount, Command->BridgeBus, Command->BridgeDevice,
                      Command->BridgeFunction, Command->SaveType, &Outcome);
  }
  return CaptureStatus(&Outcome);
}

}  // extern "C"
