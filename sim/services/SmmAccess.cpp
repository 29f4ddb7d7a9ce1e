/*
 * Gives modules two protocol tables in boot pool memory, one telling whether the processor is in
 * SMM and where the SMST is, the other describing SMRAM. Their static entries ignore the protocol
 * pointer they are called with and work on the object in active_, which is the one built last. The
 * SMM answers follow the live SmmMode scopes, and the lock state is kept in the protocol structure
 * itself.
 */
#include "sim/services/SmmAccess.h"

#include "sim/services/UnprovidedService.h"

namespace s3sim {

SmmBase* SmmBase::active_ = nullptr;

SmmBase::SmmBase(PlatformCore& core, EFI_SMM_SYSTEM_TABLE2* smst)
    : core_(core), smst_(smst), protocol_(core.NewIn<EFI_SMM_BASE2_PROTOCOL>(core.boot_pool)) {
  protocol_->InSmm = &InSmmEntry;
  protocol_->GetSmstLocation = &GetSmstLocationEntry;
  active_ = this;
}

SmmBase::~SmmBase() {
  // Cleared just by the object it names, so a newer SmmBase keeps answering after an older one is
  // destroyed.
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
  // The caller's pointer is left as it was on this path, so the status must be checked before
  // using it.
  if (!active_->core_.smm.InSmm()) {
    return EFI_UNSUPPORTED;
  }
  *smst = active_->smst_;
  return EFI_SUCCESS;
}

SmmAccess* SmmAccess::active_ = nullptr;

SmmAccess::SmmAccess(PlatformCore& core) : protocol_(core.NewIn<EFI_SMM_ACCESS2_PROTOCOL>(core.boot_pool)) {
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

// Locked and GetCapabilitiesEntry read this same field, so there is no second flag to keep in
// step.
void SmmAccess::Lock() { protocol_->LockState = TRUE; }

// One descriptor: the whole SMRAM region, CPU and physical views identical.
EFI_STATUS EFIAPI SmmAccess::GetCapabilitiesEntry(CONST EFI_SMM_ACCESS2_PROTOCOL*, UINTN* smram_map_size,
                                                  EFI_SMRAM_DESCRIPTOR* smram_map) {
  if (smram_map_size == nullptr || active_ == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  constexpr UINTN kMapSize = sizeof(EFI_SMRAM_DESCRIPTOR);
  // The size is checked before the map pointer, so a caller can pass size 0 with a null map to
  // learn the size needed. A larger buffer is accepted, and the size is then cut down to the one
  // descriptor written.
  if (*smram_map_size < kMapSize) {
    *smram_map_size = kMapSize;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (smram_map == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  smram_map->PhysicalStart = kSmramBase;
  smram_map->CpuStart = kSmramBase;
  smram_map->PhysicalSize = kSmramSize;
  // The closed bit is fixed, even for a call made inside SMM; the lock bit appears once Lock has
  // run.
  smram_map->RegionState = EFI_SMRAM_CLOSED | EFI_CACHEABLE | (active_->Locked() ? EFI_SMRAM_LOCKED : 0);
  *smram_map_size = kMapSize;
  return EFI_SUCCESS;
}

}  // namespace s3sim
