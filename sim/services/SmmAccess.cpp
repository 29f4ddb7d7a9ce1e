// SPDX-License-Identifier: BSD-2-Clause
#include "sim/services/SmmAccess.h"

#include <utility>

#include "sim/services/UnprovidedService.h"

namespace s3sim {

// Publishes two protocol structures in boot pool memory whose functions report the processor's
// mode, the SMST and the SMRAM map. The protocol functions are static and find their object
// through active_, which the constructor sets and the destructor clears, so the newest object
// answers. With no active object they return EFI_INVALID_PARAMETER. A map request counts itself
// first and then builds the map afresh, so its content depends on the lock state and on how many
// requests came before.
SmmBase* SmmBase::active_ = nullptr;

SmmBase::SmmBase(PlatformCore& core, EFI_SMM_SYSTEM_TABLE2* smst)
    : core_(core), smst_(smst), protocol_(core.NewIn<EFI_SMM_BASE2_PROTOCOL>(core.boot_pool)) {
  protocol_->InSmm = &InSmmEntry;
  protocol_->GetSmstLocation = &GetSmstLocationEntry;
  active_ = this;
}

SmmBase::~SmmBase() {
  // A newer object may have taken over active_ already; clearing it regardless would cut that one
  // off.
  if (active_ == this) {
    active_ = nullptr;
  }
}

EFI_STATUS EFIAPI SmmBase::InSmmEntry(CONST EFI_SMM_BASE2_PROTOCOL*, BOOLEAN* in_smram) {
  if (in_smram == nullptr || active_ == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *in_smram = active_->core_.smm.InSmm() ? TRUE : FALSE;
  return EFI_SUCCESS;
}

// Outside SMM the SMST is out of reach, as on a machine where SMRAM is closed to DXE code.
EFI_STATUS EFIAPI SmmBase::GetSmstLocationEntry(CONST EFI_SMM_BASE2_PROTOCOL*, EFI_SMM_SYSTEM_TABLE2** smst) {
  if (smst == nullptr || active_ == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (!active_->core_.smm.InSmm()) {
    return EFI_UNSUPPORTED;
  }
  *smst = active_->smst_;
  return EFI_SUCCESS;
}

SmmAccess* SmmAccess::active_ = nullptr;

SmmAccess::SmmAccess(PlatformCore& core, SmramMapConfig map)
    : protocol_(core.NewIn<EFI_SMM_ACCESS2_PROTOCOL>(core.boot_pool)), map_(std::move(map)) {
  protocol_->Open = reinterpret_cast<EFI_SMM_OPEN2>(UnprovidedService("EFI_SMM_ACCESS2_PROTOCOL", "Open"));
  protocol_->Close = reinterpret_cast<EFI_SMM_CLOSE2>(UnprovidedService("EFI_SMM_ACCESS2_PROTOCOL", "Close"));
  protocol_->Lock = reinterpret_cast<EFI_SMM_LOCK2>(UnprovidedService("EFI_SMM_ACCESS2_PROTOCOL", "Lock"));
  protocol_->GetCapabilities = &GetCapabilitiesEntry;
  protocol_->LockState = FALSE;
  protocol_->OpenState = FALSE;
  active_ = this;
}

SmmAccess::~SmmAccess() {
  if (active_ == this) {
    active_ = nullptr;
  }
}

// LockState in the protocol structure is the only record of the lock: Locked reads it back, and
// Map derives the region state from it.
void SmmAccess::Lock() { protocol_->LockState = TRUE; }

std::vector<EFI_SMRAM_DESCRIPTOR> SmmAccess::Map() const {
  const uint64_t state = EFI_SMRAM_CLOSED | EFI_CACHEABLE | (Locked() ? EFI_SMRAM_LOCKED : 0);
  std::vector<EFI_SMRAM_DESCRIPTOR> map;
  map.push_back({kSmramBase, kSmramBase, kSmramSize, state});
  for (const SmramMapConfig::Range& range : map_.extra_ranges) {
    map.push_back({range.start, range.start, range.size, state});
  }
  // GetCapabilitiesEntry counts the call before it builds the map, so the first call sees 1 and no
  // growth. With grows_by 1 and no extra ranges, it reports one descriptor, and each later call
  // reports two, the second a copy of the first. A size learned from the first call is then too
  // small.
  if (calls_ > 1) map.insert(map.end(), map_.grows_by, map.back());
  return map;
}

// The SMRAM region (CPU and physical views identical), then the substitute map's ranges. A buffer too
// small for the map gets the descriptors it holds whole, the map's size and EFI_BUFFER_TOO_SMALL.
EFI_STATUS EFIAPI SmmAccess::GetCapabilitiesEntry(CONST EFI_SMM_ACCESS2_PROTOCOL*, UINTN* smram_map_size,
                                                  EFI_SMRAM_DESCRIPTOR* smram_map) {
  if (smram_map_size == nullptr || active_ == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  ++active_->calls_;
  const std::vector<EFI_SMRAM_DESCRIPTOR> map = active_->Map();
  const UINTN map_size = map.size() * sizeof(EFI_SMRAM_DESCRIPTOR);
  const UINTN room = *smram_map_size;
  *smram_map_size = map_size;
  // A null buffer is accepted only with a size of 0, the plain size query. The needed size has
  // been stored by now in either case.
  if (room != 0 && smram_map == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // Only whole descriptors are copied. With 32-byte descriptors, a map of two and room for 40
  // bytes, the first fits (32 <= 40) and the second does not (64 > 40).
  for (size_t i = 0; i < map.size() && (i + 1) * sizeof(EFI_SMRAM_DESCRIPTOR) <= room; ++i) smram_map[i] = map[i];
  if (room < map_size) return EFI_BUFFER_TOO_SMALL;
  if (map_size != 0) ++active_->maps_handed_out_;
  return EFI_SUCCESS;
}

}  // namespace s3sim
