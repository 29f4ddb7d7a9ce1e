// SPDX-License-Identifier: BSD-2-Clause
// Test-side driver of the LockBox probe module (LockBoxProbe.h): loads a probe into a Platform, finds its
// scratch area and sends it library calls; and readers of the boot-script private data and LockBox
// records by the host's published layouts (sim/s3/PublishedLayouts.h), independent of the firmware's own
// definitions.
#ifndef SATA_S3_TESTS_MODULES_PROBE_CLIENT_H_
#define SATA_S3_TESTS_MODULES_PROBE_CLIENT_H_

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "Uefi.h"
#include "sim/Platform.h"
#include "sim/s3/PublishedLayouts.h"
#include "tests/modules/LockBoxProbe.h"

namespace s3sim_test {

inline std::string ProbePath(s3sim::ImageKind kind) {
  return kind == s3sim::ImageKind::kHost ? LOCK_BOX_PROBE_HOST_PATH : LOCK_BOX_PROBE_EFI_PATH;
}

inline bool SameGuid(const EFI_GUID& a, const EFI_GUID& b) { return std::memcmp(&a, &b, sizeof(a)) == 0; }

// The VendorTable of an SMM configuration-table entry, or nullopt.
inline std::optional<uint64_t> SmmConfigurationEntry(s3sim::Platform& platform, const EFI_GUID& guid) {
  s3sim::SmramDebugView view(platform);
  const EFI_SMM_SYSTEM_TABLE2* smst = platform.Smst();
  for (UINTN i = 0; i < smst->NumberOfTableEntries; ++i) {
    if (SameGuid(smst->SmmConfigurationTable[i].VendorGuid, guid)) {
      return reinterpret_cast<uintptr_t>(smst->SmmConfigurationTable[i].VendorTable);
    }
  }
  return std::nullopt;
}

inline size_t SmmConfigurationEntryCount(s3sim::Platform& platform, const EFI_GUID& guid) {
  s3sim::SmramDebugView view(platform);
  const EFI_SMM_SYSTEM_TABLE2* smst = platform.Smst();
  size_t count = 0;
  for (UINTN i = 0; i < smst->NumberOfTableEntries; ++i) {
    count += SameGuid(smst->SmmConfigurationTable[i].VendorGuid, guid) ? 1 : 0;
  }
  return count;
}

// One loaded probe. Instance k is the k-th probe that loaded successfully on this platform.
class Probe {
 public:
  Probe(s3sim::Platform& platform, uint8_t instance) : platform_(&platform), instance_(instance) {
    auto scratch = SmmConfigurationEntry(platform, LockBoxProbeGuid(kLockBoxProbeScratchGuidBase, instance));
    if (!scratch) throw std::runtime_error("probe " + std::to_string(instance) + " published no scratch area");
    scratch_ = *scratch;
  }

  // Four pages of boot-service memory outside SMRAM that the probe owns.
  uint64_t ScratchAddress(uint64_t offset = 0) const { return scratch_ + offset; }
  uint8_t* Scratch(uint64_t offset = 0) const { return reinterpret_cast<uint8_t*>(scratch_ + offset); }

  EFI_STATUS Run(LOCK_BOX_PROBE_COMMAND command, std::span<const uint8_t> inline_data = {}) const {
    std::vector<uint8_t> message(sizeof(command));
    std::memcpy(message.data(), &command, sizeof(command));
    message.insert(message.end(), inline_data.begin(), inline_data.end());
    s3sim::SmiRequest request;
    request.guid = LockBoxProbeGuid(kLockBoxProbeHandlerGuidBase, instance_);
    request.data = std::move(message);
    s3sim::SmiResult result = platform_->Communicate(request);
    if (result.handlers_called != 1) throw std::runtime_error("probe handler not reached");
    return result.status;
  }

  // Guid nullptr passes a NULL Guid.
  EFI_STATUS Save(const EFI_GUID* guid, uint64_t buffer, uint64_t length) const {
    LOCK_BOX_PROBE_COMMAND c = Command(LockBoxProbeSave, guid);
    c.Buffer = buffer;
    c.Length = length;
    return Run(c);
  }
  // SaveLockBoxFrom: the bytes at source, the record saved from buffer (0 passes NULL for either).
  EFI_STATUS SaveFrom(const EFI_GUID* guid, uint64_t buffer, uint64_t source, uint64_t length) const {
    LOCK_BOX_PROBE_COMMAND c = Command(LockBoxProbeSaveFrom, guid);
    c.Buffer = buffer;
    c.Address = source;
    c.Length = length;
    return Run(c);
  }
  EFI_STATUS SetAttributes(const EFI_GUID* guid, uint64_t attributes) const {
    LOCK_BOX_PROBE_COMMAND c = Command(LockBoxProbeSetAttributes, guid);
    c.Attributes = attributes;
    return Run(c);
  }
  // Buffer 0 with data given: the data travel inline in the message.
  EFI_STATUS Update(const EFI_GUID* guid, uint64_t offset, std::span<const uint8_t> data, uint64_t length) const {
    LOCK_BOX_PROBE_COMMAND c = Command(LockBoxProbeUpdate, guid);
    c.Flags |= data.empty() ? 0 : LOCK_BOX_PROBE_INLINE_BUFFER;
    c.Offset = offset;
    c.Length = length;
    return Run(c, data);
  }
  EFI_STATUS Restore(const EFI_GUID* guid, uint64_t buffer, uint64_t length_address) const {
    LOCK_BOX_PROBE_COMMAND c = Command(LockBoxProbeRestore, guid);
    c.Buffer = buffer;
    c.LengthAddress = length_address;
    return Run(c);
  }
  // Length bytes of data (inline) to address in overlapping 8-byte stores (LockBoxProbeWideCopy).
  EFI_STATUS WideCopy(uint64_t address, std::span<const uint8_t> data, bool downwards) const {
    LOCK_BOX_PROBE_COMMAND c = Command(LockBoxProbeWideCopy, nullptr);
    c.Flags = LOCK_BOX_PROBE_INLINE_BUFFER | (downwards ? LOCK_BOX_PROBE_DOWNWARDS : 0);
    c.Address = address;
    c.Length = data.size();
    return Run(c, data);
  }
  // A boot-script write with Count 1 and the value's low bytes as data; no_buffer passes a NULL buffer.
  EFI_STATUS Write(LOCK_BOX_PROBE_OPERATION op, uint32_t width, uint64_t address, uint64_t value,
                   uint64_t count = 1, bool no_buffer = false) const {
    LOCK_BOX_PROBE_COMMAND c = Command(op, nullptr);
    c.Flags = no_buffer ? 0 : LOCK_BOX_PROBE_INLINE_BUFFER;
    c.Width = width;
    c.Address = address;
    c.Count = count;
    std::vector<uint8_t> data(256, 0);
    std::memcpy(data.data(), &value, sizeof(value));
    return Run(c, no_buffer ? std::span<const uint8_t>{} : std::span<const uint8_t>(data));
  }
  EFI_STATUS PciCfgWrite(uint32_t width, uint64_t address, uint64_t value) const {
    return Write(LockBoxProbePciCfgWrite, width, address, value);
  }
  EFI_STATUS MemWrite(uint32_t width, uint64_t address, uint64_t value) const {
    return Write(LockBoxProbeMemWrite, width, address, value);
  }

 private:
  static LOCK_BOX_PROBE_COMMAND Command(LOCK_BOX_PROBE_OPERATION op, const EFI_GUID* guid) {
    LOCK_BOX_PROBE_COMMAND c{};
    c.Operation = op;
    if (guid != nullptr) {
      c.Guid = *guid;
    } else {
      c.Flags = LOCK_BOX_PROBE_NULL_GUID;
    }
    return c;
  }

  s3sim::Platform* platform_;
  uint8_t instance_;
  uint64_t scratch_ = 0;
};

// Loads the next probe and returns it; throws when its entry fails.
inline Probe LoadProbe(s3sim::Platform& platform, s3sim::ImageKind kind, uint8_t instance) {
  EFI_STATUS status = platform.LoadModuleFile(kind, ProbePath(kind));
  if (status != EFI_SUCCESS) throw std::runtime_error("probe entry failed");
  return Probe(platform, instance);
}

// The boot-script private data as published (sim/s3/PublishedLayouts.h) at an address, read through a
// view of SMRAM, since the SMM instance lies there.
using PrivateData = s3sim::ScriptTablePrivateData;

inline PrivateData ReadPrivateData(uint64_t address) {
  s3sim::SmramDebugView view;
  PrivateData d;
  std::memcpy(&d, reinterpret_cast<const void*>(address), sizeof d);
  return d;
}

inline constexpr UINTN kBootTimePrivateDataToken = s3sim::kPcdTokenBootScriptPrivateData;
inline constexpr UINTN kSmmPrivateDataToken = s3sim::kPcdTokenBootScriptPrivateSmmData;

// The LockBox record with a GUID, as the platform's outside reader finds it.
inline std::optional<s3sim::LockBoxRecordView> FindLockBox(const s3sim::Platform& platform, const EFI_GUID& guid) {
  for (const auto& record : platform.ReadLockBoxes().lockboxes) {
    if (SameGuid(record.guid, guid)) return record;
  }
  return std::nullopt;
}

inline std::vector<uint8_t> Bytes(uint64_t address, uint64_t length) {
  s3sim::SmramDebugView view;
  const auto* p = reinterpret_cast<const uint8_t*>(address);
  return std::vector<uint8_t>(p, p + length);
}

}  // namespace s3sim_test

#endif  // SATA_S3_TESTS_MODULES_PROBE_CLIENT_H_
