// SPDX-License-Identifier: BSD-2-Clause
// The JSON forms of what the tool reports, shared by `run --report` and `decode --json`, schema
// kReportSchema (docs/scenario.md). Addresses, statuses, offsets and register values are "0x..." strings
// (a 64-bit status does not survive a reader that keeps numbers as doubles, and a register reads as its
// datasheet prints it); lengths, counts and widths are numbers, a width always in bits; data are
// hexadecimal strings of the bytes in table order.
#ifndef SATA_S3_TOOLS_REPORT_JSON_H_
#define SATA_S3_TOOLS_REPORT_JSON_H_

#include <cstdint>

#include <nlohmann/json.hpp>

#include "sim/s3/BootScriptReader.h"
#include "sim/s3/S3ResumePath.h"

namespace s3sim::tool {

// Raised whenever a field changes meaning or goes away; adding a field keeps the number.
// 2: offsets and register values became "0x..." strings; a restore report's devices carry "back",
// "not_back" and "registers" (each register once) in place of "recorded" and "named".
inline constexpr int kReportSchema = 2;

std::string HexNumber(uint64_t value);  // "0x1C"
std::string RegisterHex(uint64_t value, unsigned digits);  // "0x0407": at least `digits` digits

nlohmann::ordered_json StatusJson(uint64_t status);  // {"name": "EFI_SUCCESS", "value": "0x0"}
nlohmann::ordered_json RecordJson(const BootScriptRecordView& record);
nlohmann::ordered_json LockBoxJson(const LockBoxRecordView& lockbox);
nlohmann::ordered_json TableJson(const BootScriptDecodeResult& decoded);

}  // namespace s3sim::tool

#endif  // SATA_S3_TOOLS_REPORT_JSON_H_
