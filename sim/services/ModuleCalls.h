// SPDX-License-Identifier: BSD-2-Clause
// The platform's calls into module code (an image's entry, SMI handlers, SMM notifications, Sx dispatch
// handlers, boot-services event notifications), made so that a fault in the module cannot take the
// process down. Each call sets a jump point; the platform's fault handler (sim/services/MemoryFaults.h) takes a
// SIGSEGV or SIGBUS raised while one is set, notes the fault and jumps back to the innermost point,
// skipping only the module's frames. There, out of signal context, the fault is described and thrown as
// ModuleFaultError, which unwinds the platform's own frames in order (SMM scopes closed, traps disarmed):
//
//   Platform::SendCommand -> Manage -> Call ---> module handler ---> SmmInstallProtocolInterface
//       ^ catch ModuleFaultError                                       -> Service -> notify -> Call --->
//                                                                                   module notification
//                                                                                       |  SIGSEGV
//   the exception runs up to the nearest service the module called (Service), which   <-+ jump to Call,
//   jumps on past the module's frames to the next Call out, which throws again          throw
//
// A service entry that can run module code in turn wraps its work in Service. Module frames hold nothing
// to unwind (the firmware has no destructors); platform frames are only ever left by exceptions. After a
// fault every later Call throws at once: the module's state is whatever the fault left.
#ifndef SATA_S3_SIM_SERVICES_MODULE_CALLS_H_
#define SATA_S3_SIM_SERVICES_MODULE_CALLS_H_

#include <setjmp.h>
#include <signal.h>

#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>

#include "sim/services/ModuleFault.h"

namespace s3sim {

struct PlatformCore;

class ModuleCalls {
 public:
  explicit ModuleCalls(const PlatformCore& core) : core_(core) {}
  ModuleCalls(const ModuleCalls&) = delete;
  ModuleCalls& operator=(const ModuleCalls&) = delete;

  // Calls fn(args...), module code, as `during` ("an SMI handler"). The call is made here, not in the
  // caller, and is not checked by the sanitizer's function-type check: module functions are the other
  // image's, with no type signature in front of them to compare (and the read for one, made outside SMM
  // before the call, would touch closed SMRAM).
  template <typename Fn, typename... Args>
  __attribute__((no_sanitize("function"))) auto Call(const char* during, Fn fn, Args... args)
      -> decltype(fn(args...)) {
    if (fault_) throw ModuleFaultError(*fault_, true);
    JumpPoint point{{}, top_, during};
    top_ = &point;
    if (sigsetjmp(point.buffer, 0) != 0) {
      top_ = point.outer;
      ThrowFault(point);
    }
    if constexpr (std::is_void_v<decltype(fn(args...))>) {
      fn(args...);
      top_ = point.outer;
    } else {
      auto result = fn(args...);
      top_ = point.outer;
      return result;
    }
  }

  // The body of a service that module code called and that may call module code in turn: a fault there
  // is carried on past the module frames between this service and the Call below them.
  template <typename Fn>
  auto Service(Fn&& fn) -> decltype(fn()) {
    try {
      return std::forward<Fn>(fn)();
    } catch (const ModuleFaultError&) {
      if (top_ == nullptr) throw;  // called from outside any Call: nothing to jump past
    }
    siglongjmp(top_->buffer, kForwarded);
  }

  // Whether a fault in module code is taken (the default) or passed on to the handler before the
  // platform's, as any fault outside module code is.
  void TakeFaults(bool take) { taking_ = take; }

  // The fault that stopped the platform, if any.
  const std::optional<ModuleFault>& Fault() const { return fault_; }

  // Signal context: with a call into module code under way, notes the fault and jumps back to it (does
  // not return); otherwise returns false.
  bool OnFault(int signal, int code, uint64_t address, uint64_t instruction, uint64_t error_code);

 private:
  static constexpr int kTaken = 1;
  static constexpr int kForwarded = 2;

  struct JumpPoint {
    sigjmp_buf buffer;
    JumpPoint* outer;
    const char* during;
  };
  struct RawFault {
    int signal;
    int code;  // si_code: SEGV_MAPERR, SEGV_ACCERR, ...
    uint64_t address;
    uint64_t instruction;
    uint64_t error_code;
  };

  [[noreturn]] void ThrowFault(const JumpPoint& point);

  const PlatformCore& core_;
  JumpPoint* top_ = nullptr;
  bool taking_ = true;
  std::optional<ModuleFault> fault_;
  // Written in signal context.
  volatile bool raw_pending_ = false;
  RawFault raw_{};
};

}  // namespace s3sim

#endif  // SATA_S3_SIM_SERVICES_MODULE_CALLS_H_
