// SPDX-License-Identifier: BSD-2-Clause
// EFI_STATUS values as a firmware engineer reads them: by name and value ("EFI_BUFFER_TOO_SMALL
// 0x8000000000000005"), and back from a name written in a scenario file.
#ifndef SATA_S3_TOOLS_STATUS_TEXT_H_
#define SATA_S3_TOOLS_STATUS_TEXT_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace s3sim::tool {

// The UEFI name of a status ("EFI_SUCCESS", "EFI_OUT_OF_RESOURCES", "EFI_WARN_STALE_DATA"), or
// nullopt for a value UEFI does not name.
std::optional<std::string_view> StatusName(uint64_t status);

// "EFI_NOT_FOUND 0x800000000000000E"; a value without a name reads "error 0x8000000000000063" or
// "warning 0x63".
std::string FormatStatus(uint64_t status);

// The value of a UEFI status name; nullopt for a name this table does not hold.
std::optional<uint64_t> StatusFromName(std::string_view name);

}  // namespace s3sim::tool

#endif  // SATA_S3_TOOLS_STATUS_TEXT_H_
