// SPDX-License-Identifier: BSD-2-Clause
// What the platform's buffer guard is told to answer (sim/services/BufferGuard.h plays it): its policy, the ranges it
// refuses on top, the answers given instead of the policy's, and the record of each answer it gave.
#ifndef SATA_S3_SIM_SERVICES_GUARD_CONFIG_H_
#define SATA_S3_SIM_SERVICES_GUARD_CONFIG_H_

#include <cstdint>
#include <vector>

#include "Uefi.h"

namespace s3sim {

enum class GuardPolicy {
  kStrict,     // a buffer or range must lie wholly outside SMRAM
  kAcceptAll,  // everything is approved
  kAbsent,     // the protocol is never installed
  kLate,       // installed (strict) only when InstallLateGuard is called, after the driver loaded
};
const char* GuardPolicyName(GuardPolicy policy);

struct AddressRange {
  uint64_t address = 0;
  uint64_t length = 0;
};

// A status the guard gives instead of its policy's: for calls of one member (ValidateBuffer or
// CheckRange) whose buffer or range shares a byte with `range` (a zero-length range matches every call).
// Any status may be given, warnings and errors alike.
enum class GuardMember { kValidateBuffer, kCheckRange };
struct GuardAnswer {
  GuardMember member = GuardMember::kValidateBuffer;
  AddressRange range;
  EFI_STATUS status = EFI_SUCCESS;
};

struct GuardConfig {
  GuardPolicy policy = GuardPolicy::kStrict;
  // Refused on top of the policy: a buffer or range that overlaps any of these by a byte gets
  // EFI_ACCESS_DENIED.
  std::vector<AddressRange> refuse;
  // Checked first, in order: the first answer that matches a call is the guard's status for it.
  std::vector<GuardAnswer> answers;
};

// One answer of the buffer guard, as the module asked for it.
struct GuardCall {
  enum Kind { kValidateBuffer, kCheckRange };
  Kind kind = kValidateBuffer;
  uint64_t address = 0;
  uint64_t length = 0;
  EFI_STATUS status = EFI_SUCCESS;
};

}  // namespace s3sim

#endif  // SATA_S3_SIM_SERVICES_GUARD_CONFIG_H_
