// SPDX-License-Identifier: BSD-2-Clause
#include "sim/services/PcdDatabase.h"

#include "sim/services/UnprovidedService.h"

namespace s3sim {

namespace {

// PCD_PROTOCOL members in table order.
constexpr const char* kPcdMemberNames[] = {
    "SetSku",  "Get8",    "Get16",     "Get32",     "Get64",     "GetPtr",  "GetBool",       "GetSize",
    "Get8Ex",  "Get16Ex", "Get32Ex",   "Get64Ex",   "GetPtrEx",  "GetBoolEx", "GetSizeEx",   "Set8",
    "Set16",   "Set32",   "Set64",     "SetPtr",    "SetBool",   "Set8Ex",  "Set16Ex",       "Set32Ex",
    "Set64Ex", "SetPtrEx", "SetBoolEx", "CallbackOnSet", "CancelCallback", "GetNextToken", "GetNextTokenSpace"};
static_assert(sizeof(kPcdMemberNames) / sizeof(kPcdMemberNames[0]) == sizeof(PCD_PROTOCOL) / sizeof(void*),
              "one name per PCD_PROTOCOL member, so every stand-in reports the member it stands for");

}  // namespace

PcdDatabase* PcdDatabase::active_ = nullptr;

PcdDatabase::PcdDatabase(PlatformCore& core) : protocol_(core.NewIn<PCD_PROTOCOL>(core.boot_pool)) {
  protocol_->Get64 = &Get64Entry;
  protocol_->Set64 = &Set64Entry;
  // NewIn hands back a zeroed table, so at this call the two slots set above are the ones that are
  // not null.
  FillUnprovided(reinterpret_cast<void**>(protocol_), kPcdMemberNames,
                 sizeof(kPcdMemberNames) / sizeof(kPcdMemberNames[0]), "PCD_PROTOCOL");
  active_ = this;
}

PcdDatabase::~PcdDatabase() {
  // A later database may have taken over active_; destroying an older one must not disconnect it.
  if (active_ == this) {
    active_ = nullptr;
  }
}

uint64_t PcdDatabase::Get(UINTN token) const {
  // find rather than operator[], so reading an unset token adds no entry.
  auto it = values_.find(token);
  return it == values_.end() ? 0 : it->second;
}

UINT64 EFIAPI PcdDatabase::Get64Entry(UINTN token) { return active_ == nullptr ? 0 : active_->Get(token); }

EFI_STATUS EFIAPI PcdDatabase::Set64Entry(UINTN token, UINT64 value) {
  if (active_ == nullptr) {
    return EFI_NOT_READY;
  }
  active_->Set(token, value);
  return EFI_SUCCESS;
}

}  // namespace s3sim
