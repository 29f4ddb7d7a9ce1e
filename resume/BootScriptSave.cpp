// The boot-script library's two save operations.
#include "resume/BootScriptLib.h"

extern "C" EFI_STATUS S3BootScriptSavePciCfgWrite(IN S3_BOOT_SCRIPT_LIB_WIDTH Width, IN UINT64 Address,
                                                  IN UINTN Count, IN VOID *Buffer) {
  (VOID)Width;
  (VOID)Address;
  (VOID)Count;
  (VOID)Buffer;
  return EFI_OUT_OF_RESOURCES;
}

extern "C" EFI_STATUS S3BootScriptSaveMemWrite(IN S3_BOOT_SCRIPT_LIB_WIDTH Width, IN UINT64 Address,
                                               IN UINTN Count, IN VOID *Buffer) {
  (VOID)Width;
  (VOID)Address;
  (VOID)Count;
  (VOID)Buffer;
  return EFI_OUT_OF_RESOURCES;
}
