// SPDX-License-Identifier: BSD-2-Clause
// Configuration reads through the PCI Express memory-mapped window. Each read is one volatile access of
// exactly the asked width, so the device sees the same cycle it would see from any other reader.
#include "kit/PciExpressLib.h"
#include "kit/PcdLib.h"

extern "C" {

// The window base, set by the initialiser and read at every access. Volatile, so that it stays a plain
// word: the whole-image optimiser would otherwise fold it into a flag (0 or the one value ever stored) and
// rebuild the base from that flag with a compare and a select at every read.
volatile UINTN mPciExpressBaseAddress = 0;

EFI_STATUS PciExpressLibInitialize(VOID) {
  mPciExpressBaseAddress = (UINTN)PCD_PCI_EXPRESS_BASE_ADDRESS;
  return EFI_SUCCESS;
}

UINTN PciExpressWindowAddress(IN UINTN Address) { return mPciExpressBaseAddress + Address; }

UINT8 PciExpressRead8(IN UINTN Address) { return *(volatile UINT8 *)PciExpressWindowAddress(Address); }

UINT16 PciExpressRead16(IN UINTN Address) { return *(volatile UINT16 *)PciExpressWindowAddress(Address); }

UINT32 PciExpressRead32(IN UINTN Address) { return *(volatile UINT32 *)PciExpressWindowAddress(Address); }

}  // extern "C"
