// SPDX-License-Identifier: BSD-2-Clause
// EFI_SMM_SX_DISPATCH2_PROTOCOL in the SMM database: handlers registered for a sleep type and phase, run
// inside SMM when the platform goes through that transition (S3Entry runs {SxS3, SxEntry}).
#ifndef SATA_S3_SIM_SERVICES_SX_DISPATCH_H_
#define SATA_S3_SIM_SERVICES_SX_DISPATCH_H_

#include <vector>

#include "Uefi.h"
#include "sim/services/PlatformCore.h"

namespace s3sim {

class SxDispatch {
 public:
  explicit SxDispatch(PlatformCore& core);
  ~SxDispatch();
  SxDispatch(const SxDispatch&) = delete;
  SxDispatch& operator=(const SxDispatch&) = delete;

  EFI_SMM_SX_DISPATCH2_PROTOCOL* Protocol() { return protocol_; }
  // Runs the handlers of the transition in registration order, inside SMM; returns how many ran.
  size_t Run(EFI_SLEEP_TYPE type, EFI_SLEEP_PHASE phase);
  size_t HandlerCount(EFI_SLEEP_TYPE type, EFI_SLEEP_PHASE phase) const;

 private:
  struct Registration {
    EFI_HANDLE dispatch;
    EFI_SMM_SX_REGISTER_CONTEXT context;
    EFI_SMM_HANDLER_ENTRY_POINT2 function;
  };
  static EFI_STATUS EFIAPI RegisterEntry(CONST EFI_SMM_SX_DISPATCH2_PROTOCOL* This,
                                         EFI_SMM_HANDLER_ENTRY_POINT2 function,
                                         CONST EFI_SMM_SX_REGISTER_CONTEXT* context, EFI_HANDLE* dispatch);
  static EFI_STATUS EFIAPI UnRegisterEntry(CONST EFI_SMM_SX_DISPATCH2_PROTOCOL* This, EFI_HANDLE dispatch);
  static SxDispatch* active_;

  PlatformCore& core_;
  EFI_SMM_SX_DISPATCH2_PROTOCOL* protocol_;
  EFI_SMM_SX_REGISTER_CONTEXT* context_cell_;  // in SMRAM: what a handler's Context points at
  std::vector<Registration> registrations_;
};

}  // namespace s3sim

#endif  // SATA_S3_SIM_SERVICES_SX_DISPATCH_H_
