// SPDX-License-Identifier: BSD-2-Clause
// Watches the boot services a module can reach through gBS and lists the calls made from SMM once the
// watch is armed (after SMM ready-to-lock): from then on the boot-services table lies in memory the
// operating system will own, so SMM must never call through it, whatever order the events came in.
// One watch at a time; it puts the table back as it found it.
#ifndef SATA_S3_TESTS_BOOT_SERVICES_WATCH_H_
#define SATA_S3_TESTS_BOOT_SERVICES_WATCH_H_

#include <string>
#include <vector>

#include "Uefi.h"
#include "sim/Platform.h"

namespace s3sim_test {

class BootServicesWatch {
 public:
  explicit BootServicesWatch(s3sim::Platform& platform)
      : platform_(&platform), table_(platform.SystemTable()->BootServices), saved_(*table_) {
    active_ = this;
    Hook<&EFI_BOOT_SERVICES::AllocatePages>("AllocatePages");
    Hook<&EFI_BOOT_SERVICES::FreePages>("FreePages");
    Hook<&EFI_BOOT_SERVICES::AllocatePool>("AllocatePool");
    Hook<&EFI_BOOT_SERVICES::FreePool>("FreePool");
    Hook<&EFI_BOOT_SERVICES::CreateEvent>("CreateEvent");
    Hook<&EFI_BOOT_SERVICES::SignalEvent>("SignalEvent");
    Hook<&EFI_BOOT_SERVICES::CloseEvent>("CloseEvent");
    Hook<&EFI_BOOT_SERVICES::RegisterProtocolNotify>("RegisterProtocolNotify");
    Hook<&EFI_BOOT_SERVICES::LocateProtocol>("LocateProtocol");
  }
  ~BootServicesWatch() {
    *table_ = saved_;
    active_ = nullptr;
  }
  BootServicesWatch(const BootServicesWatch&) = delete;
  BootServicesWatch& operator=(const BootServicesWatch&) = delete;

  // From now on every call made while SMM code runs is listed.
  void Arm() { armed_ = true; }
  const std::vector<std::string>& SmmCalls() const { return smm_calls_; }

 private:
  template <auto Slot>
  struct Thunk;
  template <typename... Args, EFI_STATUS(EFIAPI* EFI_BOOT_SERVICES::*Slot)(Args...)>
  struct Thunk<Slot> {
    static inline EFI_STATUS(EFIAPI* original)(Args...) = nullptr;
    static inline const char* name = nullptr;
    static EFI_STATUS EFIAPI Call(Args... args) {
      if (active_ != nullptr && active_->armed_ && active_->platform_->InSmm()) active_->smm_calls_.push_back(name);
      return original(args...);
    }
  };

  template <auto Slot>
  void Hook(const char* name) {
    Thunk<Slot>::original = table_->*Slot;
    Thunk<Slot>::name = name;
    table_->*Slot = &Thunk<Slot>::Call;
  }

  static inline BootServicesWatch* active_ = nullptr;
  s3sim::Platform* platform_;
  EFI_BOOT_SERVICES* table_;
  EFI_BOOT_SERVICES saved_;
  bool armed_ = false;
  std::vector<std::string> smm_calls_;
};

}  // namespace s3sim_test

#endif  // SATA_S3_TESTS_BOOT_SERVICES_WATCH_H_
