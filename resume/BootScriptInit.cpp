// The boot-script library's initialiser and tear-down.
#include "resume/BootScriptLib.h"

extern "C" EFI_STATUS BootScriptTableInitialize(VOID) { return EFI_SUCCESS; }

extern "C" VOID BootScriptTableTearDown(VOID) {}
