// SPDX-License-Identifier: BSD-2-Clause
#include "sim/services/SxDispatch.h"

namespace s3sim {

SxDispatch* SxDispatch::active_ = nullptr;

SxDispatch::SxDispatch(PlatformCore& core)
    : core_(core),
      protocol_(core.NewIn<EFI_SMM_SX_DISPATCH2_PROTOCOL>(core.smram_pool)),
      context_cell_(core.NewIn<EFI_SMM_SX_REGISTER_CONTEXT>(core.smram_pool)) {
  protocol_->Register = &RegisterEntry;
  protocol_->UnRegister = &UnRegisterEntry;
  active_ = this;
}

SxDispatch::~SxDispatch() {
  // Leaves active_ alone when a newer instance has replaced this one.
  if (active_ == this) {
    active_ = nullptr;
  }
}

size_t SxDispatch::Run(EFI_SLEEP_TYPE type, EFI_SLEEP_PHASE phase) {
  SmmMode::Scope in_smm(core_.smm);
  std::vector<EFI_HANDLE> to_call;
  for (const Registration& registration : registrations_) {
    if (registration.context.Type == type && registration.context.Phase == phase) {
      to_call.push_back(registration.dispatch);
    }
  }
  size_t ran = 0;
  for (EFI_HANDLE dispatch : to_call) {
    // Looked up again: an earlier handler may have unregistered this one.
    for (const Registration& registration : registrations_) {
      if (registration.dispatch == dispatch) {
        *context_cell_ = registration.context;
        // Copied out, as is the context above, because the handler may unregister itself and so
        // destroy the registration this reference names.
        EFI_SMM_HANDLER_ENTRY_POINT2 function = registration.function;
        core_.calls.Call("an Sx dispatch handler", function, dispatch, static_cast<CONST VOID*>(context_cell_),
                         static_cast<VOID*>(nullptr), static_cast<UINTN*>(nullptr));
        ++ran;
        // Needed for more than speed: the call may have changed the vector, so the loop's iterator
        // must not be advanced afterwards.
        break;
      }
    }
  }
  return ran;
}

size_t SxDispatch::HandlerCount(EFI_SLEEP_TYPE type, EFI_SLEEP_PHASE phase) const {
  size_t count = 0;
  for (const Registration& registration : registrations_) {
    count += registration.context.Type == type && registration.context.Phase == phase;
  }
  return count;
}

EFI_STATUS EFIAPI SxDispatch::RegisterEntry(CONST EFI_SMM_SX_DISPATCH2_PROTOCOL*,
                                            EFI_SMM_HANDLER_ENTRY_POINT2 function,
                                            CONST EFI_SMM_SX_REGISTER_CONTEXT* context, EFI_HANDLE* dispatch) {
  // With no live instance the call fails with a status, where SmmCore::Active throws.
  if (active_ == nullptr || function == nullptr || context == nullptr || dispatch == nullptr ||
      context->Type >= EfiMaximumSleepType || context->Phase >= EfiMaximumPhase) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_HANDLE handle = active_->core_.tokens.Next(TokenKind::kDispatch);
  // Stores the context by value, so the caller's structure need not outlive the call.
  active_->registrations_.push_back({handle, *context, function});
  *dispatch = handle;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SxDispatch::UnRegisterEntry(CONST EFI_SMM_SX_DISPATCH2_PROTOCOL*, EFI_HANDLE dispatch) {
  if (active_ == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  auto& registrations = active_->registrations_;
  for (auto it = registrations.begin(); it != registrations.end(); ++it) {
    if (it->dispatch == dispatch) {
      registrations.erase(it);
      return EFI_SUCCESS;
    }
  }
  return EFI_INVALID_PARAMETER;
}

}  // namespace s3sim
