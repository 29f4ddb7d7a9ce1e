// SPDX-License-Identifier: BSD-2-Clause
// Configuration reads through the PCI Express memory-mapped window. An address is the window offset:
// bus << 20 | device << 15 | function << 12 | register.
#ifndef SATA_S3_KIT_PCI_EXPRESS_LIB_H_
#define SATA_S3_KIT_PCI_EXPRESS_LIB_H_

#include "Base.h"

// The highest device and function numbers a PCI bus decodes: 5 and 3 bits.
#define PCI_MAX_DEVICE 0x1F
#define PCI_MAX_FUNC 0x07

#define PCI_EXPRESS_LIB_ADDRESS(Bus, Device, Function, Register)                                  \
  ((((UINTN)(Bus)) << 20) | ((((UINTN)(Device)) & 0x1F) << 15) | ((((UINTN)(Function)) & 0x07) << 12) | \
   (((UINTN)(Register)) & 0xFFF))

extern "C" {
// The PCI Express library's initialiser: the window base from PcdPciExpressBaseAddress, unconditionally.
EFI_STATUS PciExpressLibInitialize(VOID);
// The memory address at which the window holds the register named by Address: window base + Address.
UINTN PciExpressWindowAddress(IN UINTN Address);
// Each is one memory read of exactly its width at window base + Address.
UINT8 PciExpressRead8(IN UINTN Address);
UINT16 PciExpressRead16(IN UINTN Address);
UINT32 PciExpressRead32(IN UINTN Address);
}

#endif  // SATA_S3_KIT_PCI_EXPRESS_LIB_H_
