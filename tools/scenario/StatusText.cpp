// SPDX-License-Identifier: BSD-2-Clause
#include "tools/scenario/StatusText.h"

#include <array>

#include <fmt/format.h>

namespace s3sim::tool {
namespace {

constexpr uint64_t kErrorBit = 0x8000000000000000ull;

struct NamedStatus {
  uint64_t value;
  std::string_view name;
};

// The status codes UEFI defines, errors then warnings.
constexpr std::array kStatusNames{
    NamedStatus{0, "EFI_SUCCESS"},
    NamedStatus{kErrorBit | 1, "EFI_LOAD_ERROR"},
    NamedStatus{kErrorBit | 2, "EFI_INVALID_PARAMETER"},
    NamedStatus{kErrorBit | 3, "EFI_UNSUPPORTED"},
    NamedStatus{kErrorBit | 4, "EFI_BAD_BUFFER_SIZE"},
    NamedStatus{kErrorBit | 5, "EFI_BUFFER_TOO_SMALL"},
    NamedStatus{kErrorBit | 6, "EFI_NOT_READY"},
    NamedStatus{kErrorBit | 7, "EFI_DEVICE_ERROR"},
    NamedStatus{kErrorBit | 8, "EFI_WRITE_PROTECTED"},
    NamedStatus{kErrorBit | 9, "EFI_OUT_OF_RESOURCES"},
    NamedStatus{kErrorBit | 10, "EFI_VOLUME_CORRUPTED"},
    NamedStatus{kErrorBit | 11, "EFI_VOLUME_FULL"},
    NamedStatus{kErrorBit | 12, "EFI_NO_MEDIA"},
    NamedStatus{kErrorBit | 13, "EFI_MEDIA_CHANGED"},
    NamedStatus{kErrorBit | 14, "EFI_NOT_FOUND"},
    NamedStatus{kErrorBit | 15, "EFI_ACCESS_DENIED"},
    NamedStatus{kErrorBit | 16, "EFI_NO_RESPONSE"},
    NamedStatus{kErrorBit | 17, "EFI_NO_MAPPING"},
    NamedStatus{kErrorBit | 18, "EFI_TIMEOUT"},
    NamedStatus{kErrorBit | 19, "EFI_NOT_STARTED"},
    NamedStatus{kErrorBit | 20, "EFI_ALREADY_STARTED"},
    NamedStatus{kErrorBit | 21, "EFI_ABORTED"},
    NamedStatus{kErrorBit | 22, "EFI_ICMP_ERROR"},
    NamedStatus{kErrorBit | 23, "EFI_TFTP_ERROR"},
    NamedStatus{kErrorBit | 24, "EFI_PROTOCOL_ERROR"},
    NamedStatus{kErrorBit | 25, "EFI_INCOMPATIBLE_VERSION"},
    NamedStatus{kErrorBit | 26, "EFI_SECURITY_VIOLATION"},
    NamedStatus{kErrorBit | 27, "EFI_CRC_ERROR"},
    NamedStatus{kErrorBit | 28, "EFI_END_OF_MEDIA"},
    NamedStatus{kErrorBit | 31, "EFI_END_OF_FILE"},
    NamedStatus{kErrorBit | 32, "EFI_INVALID_LANGUAGE"},
    NamedStatus{kErrorBit | 33, "EFI_COMPROMISED_DATA"},
    NamedStatus{1, "EFI_WARN_UNKNOWN_GLYPH"},
    NamedStatus{2, "EFI_WARN_DELETE_FAILURE"},
    NamedStatus{3, "EFI_WARN_WRITE_FAILURE"},
    NamedStatus{4, "EFI_WARN_BUFFER_TOO_SMALL"},
    NamedStatus{5, "EFI_WARN_STALE_DATA"},
};

}  // namespace

std::optional<std::string_view> StatusName(uint64_t status) {
  for (const auto& entry : kStatusNames) {
    if (entry.value == status) return entry.name;
  }
  return std::nullopt;
}

std::string FormatStatus(uint64_t status) {
  if (auto name = StatusName(status)) return fmt::format("{} 0x{:X}", *name, status);
  return fmt::format("{} 0x{:X}", (status & kErrorBit) ? "error" : "warning", status);
}

std::optional<uint64_t> StatusFromName(std::string_view name) {
  for (const auto& entry : kStatusNames) {
    if (entry.name == name) return entry.value;
  }
  return std::nullopt;
}

}  // namespace s3sim::tool
