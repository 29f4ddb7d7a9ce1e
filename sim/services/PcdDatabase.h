// SPDX-License-Identifier: BSD-2-Clause
// The dynamic build-setting database behind PCD_PROTOCOL: 64-bit values by token number, 0 until a
// module sets one, shared by every module of the boot. Get64 and Set64 are provided; every other member
// is a stand-in that reports the call.
#ifndef SATA_S3_SIM_SERVICES_PCD_DATABASE_H_
#define SATA_S3_SIM_SERVICES_PCD_DATABASE_H_

#include <map>

#include "Uefi.h"
#include "sim/services/PlatformCore.h"

namespace s3sim {

class PcdDatabase {
 public:
  explicit PcdDatabase(PlatformCore& core);
  ~PcdDatabase();
  PcdDatabase(const PcdDatabase&) = delete;
  PcdDatabase& operator=(const PcdDatabase&) = delete;

  PCD_PROTOCOL* Protocol() { return protocol_; }
  uint64_t Get(UINTN token) const;
  void Set(UINTN token, uint64_t value) { values_[token] = value; }

 private:
  static UINT64 EFIAPI Get64Entry(UINTN token);
  static EFI_STATUS EFIAPI Set64Entry(UINTN token, UINT64 value);
  static PcdDatabase* active_;

  PCD_PROTOCOL* protocol_;
  std::map<UINTN, uint64_t> values_;
};

}  // namespace s3sim

#endif  // SATA_S3_SIM_SERVICES_PCD_DATABASE_H_
