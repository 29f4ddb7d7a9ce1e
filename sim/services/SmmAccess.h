// SPDX-License-Identifier: BSD-2-Clause
// EFI_SMM_BASE2_PROTOCOL and EFI_SMM_ACCESS2_PROTOCOL, both in the boot-services database as a DXE
// driver finds them. SMM base answers InSmm from the processor's mode and hands out the SMST only inside
// SMM; SMM access reports the one SMRAM region (closed, and locked once the platform has locked it).
// Open, Close and Lock are stand-ins: the module has no business opening SMRAM.
#ifndef SATA_S3_SIM_SERVICES_SMM_ACCESS_H_
#define SATA_S3_SIM_SERVICES_SMM_ACCESS_H_

#include <vector>

#include "Uefi.h"
#include "sim/services/SmramMapConfig.h"
#include "sim/services/PlatformCore.h"

namespace s3sim {

class SmmBase {
 public:
  SmmBase(PlatformCore& core, EFI_SMM_SYSTEM_TABLE2* smst);
  ~SmmBase();
  SmmBase(const SmmBase&) = delete;
  SmmBase& operator=(const SmmBase&) = delete;
  EFI_SMM_BASE2_PROTOCOL* Protocol() { return protocol_; }

 private:
  static EFI_STATUS EFIAPI InSmmEntry(CONST EFI_SMM_BASE2_PROTOCOL* This, BOOLEAN* in_smram);
  static EFI_STATUS EFIAPI GetSmstLocationEntry(CONST EFI_SMM_BASE2_PROTOCOL* This, EFI_SMM_SYSTEM_TABLE2** smst);
  static SmmBase* active_;

  PlatformCore& core_;
  EFI_SMM_SYSTEM_TABLE2* smst_;
  EFI_SMM_BASE2_PROTOCOL* protocol_;
};

class SmmAccess {
 public:
  explicit SmmAccess(PlatformCore& core, SmramMapConfig map = {});
  ~SmmAccess();
  SmmAccess(const SmmAccess&) = delete;
  SmmAccess& operator=(const SmmAccess&) = delete;
  EFI_SMM_ACCESS2_PROTOCOL* Protocol() { return protocol_; }

  // SMRAM locked for good (the platform does it at DXE SMM ready-to-lock).
  void Lock();
  bool Locked() const { return protocol_->LockState != 0; }
  // How many times GetCapabilities has handed out the whole SMRAM map, one range or more (a caller that
  // asked only for its size, or whose buffer was too small, got none).
  uint64_t MapsHandedOut() const { return maps_handed_out_; }

 private:
  static EFI_STATUS EFIAPI GetCapabilitiesEntry(CONST EFI_SMM_ACCESS2_PROTOCOL* This, UINTN* smram_map_size,
                                                EFI_SMRAM_DESCRIPTOR* smram_map);
  // The descriptors the map names at a call: the SMRAM region, the extra ranges, and from the second call
  // on the growth.
  std::vector<EFI_SMRAM_DESCRIPTOR> Map() const;
  static SmmAccess* active_;

  EFI_SMM_ACCESS2_PROTOCOL* protocol_;
  SmramMapConfig map_;
  unsigned calls_ = 0;
  uint64_t maps_handed_out_ = 0;
};

}  // namespace s3sim

#endif  // SATA_S3_SIM_SERVICES_SMM_ACCESS_H_
