// The LockBox store's initialiser, tear-down and platform notifications.
#include "resume/LockBoxLib.h"

extern "C" EFI_STATUS LockBoxStoreInitialize(VOID) { return EFI_SUCCESS; }

extern "C" VOID LockBoxStoreTearDown(VOID) {}
