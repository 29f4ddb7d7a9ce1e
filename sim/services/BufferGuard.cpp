// SPDX-License-Identifier: BSD-2-Clause
#include "sim/services/BufferGuard.h"

namespace s3sim {

namespace {

// Both ranges as [first, last], so nothing is computed past the top of the address space.
bool Overlaps(uint64_t first, uint64_t last, const AddressRange& range) {
  // Without this test length - 1 would underflow, and an empty range would reach up to the top of
  // the address space.
  if (range.length == 0) {
    return false;
  }
  uint64_t range_last = range.address + (range.length - 1);
  if (range_last < range.address) {
    range_last = ~uint64_t{0};
  }
  return first <= range_last && last >= range.address;
}

}  // namespace

const char* GuardPolicyName(GuardPolicy policy) {
  switch (policy) {
    case GuardPolicy::kStrict:
      return "strict";
    case GuardPolicy::kAcceptAll:
      return "accept-all";
    case GuardPolicy::kAbsent:
      return "absent";
    case GuardPolicy::kLate:
      return "late";
  }
  return "unknown";
}

BufferGuard* BufferGuard::active_ = nullptr;

BufferGuard::BufferGuard(PlatformCore& core, GuardConfig config)
    : core_(core), config_(std::move(config)), protocol_(core.NewIn<SMM_BUFFER_GUARD_PROTOCOL>(core.smram_pool)) {
  protocol_->ValidateBuffer = &ValidateBufferEntry;
  protocol_->CheckRange = &CheckRangeEntry;
  active_ = this;
}

BufferGuard::~BufferGuard() {
  if (active_ == this) {
    active_ = nullptr;
  }
}

EFI_STATUS BufferGuard::Decide(uint64_t address, uint64_t length) const {
  // Inclusive end: address 0x1000 with length 0x1000 gives 0x1FFF, so a range that starts at
  // 0x2000 does not overlap.
  uint64_t last = length == 0 ? address : address + (length - 1);
  if (last < address) {
    return EFI_ACCESS_DENIED;  // wraps: no real buffer does
  }
  for (const AddressRange& refused : config_.refuse) {
    if (Overlaps(address, last, refused)) {
      return EFI_ACCESS_DENIED;
    }
  }
  // kAbsent and kLate are judged as strict here, while the refused ranges above hold under
  // kAcceptAll too.
  if (config_.policy != GuardPolicy::kAcceptAll && core_.OverlapsSmram(address, last - address + 1)) {
    return EFI_ACCESS_DENIED;
  }
  return EFI_SUCCESS;
}

EFI_STATUS BufferGuard::Answer(GuardMember member, uint64_t address, uint64_t length) const {
  uint64_t last = length == 0 ? address : address + (length - 1);
  // Clamped rather than refused, so a configured answer can still match a wrapping call; without a
  // match Decide denies it.
  if (last < address) {
    last = ~uint64_t{0};
  }
  for (const GuardAnswer& answer : config_.answers) {
    if (answer.member == member && (answer.range.length == 0 || Overlaps(address, last, answer.range))) {
      return answer.status;
    }
  }
  return Decide(address, length);
}

EFI_STATUS EFIAPI BufferGuard::ValidateBufferEntry(VOID* buffer, UINTN size) {
  if (active_ == nullptr) {
    return EFI_ACCESS_DENIED;
  }
  EFI_STATUS status = active_->Answer(GuardMember::kValidateBuffer, AddressOf(buffer), size);
  active_->calls_.push_back({GuardCall::kValidateBuffer, AddressOf(buffer), size, status});
  // The hook runs once the status is fixed and recorded, so what it does to the buffer cannot
  // change this answer.
  if (active_->hook_) {
    active_->hook_(buffer, size);
  }
  return status;
}

EFI_STATUS EFIAPI BufferGuard::CheckRangeEntry(UINT64 address, UINTN length) {
  if (active_ == nullptr) {
    return EFI_ACCESS_DENIED;
  }
  EFI_STATUS status = active_->Answer(GuardMember::kCheckRange, address, length);
  active_->calls_.push_back({GuardCall::kCheckRange, address, length, status});
  return status;
}

}  // namespace s3sim
