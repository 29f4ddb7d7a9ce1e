// SPDX-License-Identifier: BSD-2-Clause
// SMM_BUFFER_GUARD_PROTOCOL: the platform's approval of communication buffers (ValidateBuffer) and of
// memory ranges (CheckRange). Policies: strict (the whole buffer or range outside SMRAM), accept-all,
// and refused ranges on top of either. Every decision is kept for tests to inspect.
#ifndef SATA_S3_SIM_SERVICES_BUFFER_GUARD_H_
#define SATA_S3_SIM_SERVICES_BUFFER_GUARD_H_

#include <functional>
#include <vector>

#include "Uefi.h"
#include "sim/services/GuardConfig.h"
#include "sim/services/PlatformCore.h"

namespace s3sim {

class BufferGuard {
 public:
  BufferGuard(PlatformCore& core, GuardConfig config);
  ~BufferGuard();
  BufferGuard(const BufferGuard&) = delete;
  BufferGuard& operator=(const BufferGuard&) = delete;

  SMM_BUFFER_GUARD_PROTOCOL* Protocol() { return protocol_; }
  // The policy's answer for [address, address + length); a zero length is judged as the single byte at
  // address, and a range that wraps past the top of the address space is refused.
  EFI_STATUS Decide(uint64_t address, uint64_t length) const;
  // The answer a member gives: a configured answer that matches the call, else Decide's.
  EFI_STATUS Answer(GuardMember member, uint64_t address, uint64_t length) const;
  void SetValidateBufferHook(std::function<void(void*, UINTN)> hook) { hook_ = std::move(hook); }
  const std::vector<GuardCall>& Calls() const { return calls_; }

 private:
  static EFI_STATUS EFIAPI ValidateBufferEntry(VOID* buffer, UINTN size);
  static EFI_STATUS EFIAPI CheckRangeEntry(UINT64 address, UINTN length);
  static BufferGuard* active_;

  PlatformCore& core_;
  GuardConfig config_;
  SMM_BUFFER_GUARD_PROTOCOL* protocol_;
  std::function<void(void*, UINTN)> hook_;
  std::vector<GuardCall> calls_;
};

}  // namespace s3sim

#endif  // SATA_S3_SIM_SERVICES_BUFFER_GUARD_H_
