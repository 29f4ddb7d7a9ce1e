// SPDX-License-Identifier: BSD-2-Clause
// EFI_SMM_ACCESS2_PROTOCOL and EFI_SMRAM_DESCRIPTOR: the SMRAM map the kit snapshots at start-up.
#ifndef SATA_S3_PROTOCOL_SMM_ACCESS2_H_
#define SATA_S3_PROTOCOL_SMM_ACCESS2_H_

#include "Base.h"

// Describes the interface through which SMRAM is opened, closed, locked and enumerated.
// GetCapabilities fills a caller-supplied array of these descriptors and reports its extent in
// bytes, so a reader divides by 32 to get the number of regions: 96 bytes are 3. Each descriptor
// gives one region's start in two address views, its length in bytes and a mask of the state bits
// defined below.
typedef struct {
  EFI_PHYSICAL_ADDRESS PhysicalStart;  // 0x00
  EFI_PHYSICAL_ADDRESS CpuStart;       // 0x08
  UINT64 PhysicalSize;                 // 0x10
  UINT64 RegionState;                  // 0x18
} EFI_SMRAM_DESCRIPTOR;
static_assert(sizeof(EFI_SMRAM_DESCRIPTOR) == 32, "the snapshot count is the map size divided by 32");
static_assert(offsetof(EFI_SMRAM_DESCRIPTOR, CpuStart) == 0x08, "the release tests CpuStart");
static_assert(offsetof(EFI_SMRAM_DESCRIPTOR, PhysicalSize) == 0x10, "and PhysicalSize");

// Bits of RegionState, which combine, so test them with a mask and never with equality: a region
// that is closed, locked and cacheable reads 0x2 | 0x4 | 0x8 = 0xE.
#define EFI_SMRAM_OPEN 0x00000001ULL
#define EFI_SMRAM_CLOSED 0x00000002ULL
#define EFI_SMRAM_LOCKED 0x00000004ULL
#define EFI_CACHEABLE 0x00000008ULL
#define EFI_ALLOCATED 0x00000010ULL

typedef struct _EFI_SMM_ACCESS2_PROTOCOL EFI_SMM_ACCESS2_PROTOCOL;

typedef EFI_STATUS(EFIAPI *EFI_SMM_OPEN2)(IN EFI_SMM_ACCESS2_PROTOCOL *This);
typedef EFI_STATUS(EFIAPI *EFI_SMM_CLOSE2)(IN EFI_SMM_ACCESS2_PROTOCOL *This);
typedef EFI_STATUS(EFIAPI *EFI_SMM_LOCK2)(IN EFI_SMM_ACCESS2_PROTOCOL *This);
// SmramMapSize counts bytes, not descriptors. On entry it is the room in SmramMap; when that is
// too small the call returns EFI_BUFFER_TOO_SMALL and stores the size needed, so a caller can ask
// once for the size and again for the map.
typedef EFI_STATUS(EFIAPI *EFI_SMM_CAPABILITIES2)(IN CONST EFI_SMM_ACCESS2_PROTOCOL *This,
                                                  IN OUT UINTN *SmramMapSize,
                                                  IN OUT EFI_SMRAM_DESCRIPTOR *SmramMap);

struct _EFI_SMM_ACCESS2_PROTOCOL {
  EFI_SMM_OPEN2 Open;                     // 0x00
  EFI_SMM_CLOSE2 Close;                   // 0x08
  EFI_SMM_LOCK2 Lock;                     // 0x10
  EFI_SMM_CAPABILITIES2 GetCapabilities;  // 0x18
  BOOLEAN LockState;                      // 0x20
  BOOLEAN OpenState;                      // 0x21
};
static_assert(offsetof(EFI_SMM_ACCESS2_PROTOCOL, GetCapabilities) == 0x18, "the snapshot calls the fourth member");
static_assert(offsetof(EFI_SMM_ACCESS2_PROTOCOL, LockState) == 0x20, "two BOOLEANs after four pointers");
static_assert(offsetof(EFI_SMM_ACCESS2_PROTOCOL, OpenState) == 0x21, "BOOLEANs are packed together");
static_assert(sizeof(EFI_SMM_ACCESS2_PROTOCOL) == 0x28, "tail padding to pointer alignment");

#endif  // SATA_S3_PROTOCOL_SMM_ACCESS2_H_
