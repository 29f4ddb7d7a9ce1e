// SPDX-License-Identifier: BSD-2-Clause
// Opaque values the platform hands to modules: handles, events, notification registrations, dispatch
// handles. They are addresses in a range nothing is mapped at, never reused within a Platform, so a
// module that dereferences one faults at once and a stale one is never mistaken for a live one.
#ifndef SATA_S3_SIM_SERVICES_TOKENS_H_
#define SATA_S3_SIM_SERVICES_TOKENS_H_

#include <cstdint>

namespace s3sim {

enum class TokenKind : uint64_t { kHandle = 1, kEvent = 2, kRegistration = 3, kDispatch = 4, kImage = 5 };

class TokenSource {
 public:
  void* Next(TokenKind kind) {
    uint64_t value = kTokenBase | (static_cast<uint64_t>(kind) << 32) | (++counter_ << 4);
    return reinterpret_cast<void*>(static_cast<uintptr_t>(value));
  }

 private:
  // Far above every region the platform maps and below the end of the user address space.
  static constexpr uint64_t kTokenBase = 0x5EE000000000ull;
  uint64_t counter_ = 0;
};

}  // namespace s3sim

#endif  // SATA_S3_SIM_SERVICES_TOKENS_H_
