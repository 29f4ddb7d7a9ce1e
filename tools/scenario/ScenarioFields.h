// SPDX-License-Identifier: BSD-2-Clause
// The readers of single fields of a scenario file, shared by the readers of the schema's parts
// (tools/scenario/ScenarioSetup.cpp, tools/scenario/ScenarioSteps.cpp) and by ParseScenario. Each takes the place of the value
// in the file (Where) and refuses what it cannot take with a ScenarioError naming the file, the place and
// the field.
#ifndef SATA_S3_TOOLS_SCENARIO_FIELDS_H_
#define SATA_S3_TOOLS_SCENARIO_FIELDS_H_

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <initializer_list>
#include <set>
#include <vector>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include "sim/memory/PhysicalMemory.h"
#include "tools/scenario/ConfigSource.h"
#include "tools/scenario/FileIo.h"
#include "tools/scenario/NearestName.h"
#include "tools/scenario/StatusText.h"
#include "tools/scenario/TextEscape.h"
#include "tools/scenario/ScenarioParser.h"

namespace s3sim::tool::schema {

using Json = nlohmann::json;

// Where in the file a value sits, for messages: the file, then "devices[1] (00:1f.2)" or "steps[4] (smi)".
class Where {
 public:
  Where(const std::string& file, std::string place) : file_(file), place_(std::move(place)) {}

  [[noreturn]] void Fail(std::string_view field, std::string_view what) const {
    std::string message = file_ + ": ";
    if (!place_.empty()) message += place_ + ": ";
    if (!field.empty()) message += std::string(field) + ": ";
    message += what;
    // Keys and values from the file appear in the message: none may break it over lines.
    throw ScenarioError(EscapeControls(message));
  }

  const std::string& File() const { return file_; }
  const std::string& Place() const { return place_; }

 private:
  const std::string& file_;
  std::string place_;
};

constexpr std::string_view kOverflowedText = "1.7976931348623157e308";

// Free text for the reader of the file, allowed in every object and never read.
constexpr std::string_view kCommentKey = "comment";
// The JSON Schema the file is written to (share/s3sim/scenario.schema.json), allowed at the top.
constexpr std::string_view kSchemaKey = "$schema";

// A JSON value as it appears in the file, cut short so a message stays one line.
std::string Shown(const Json& value);

// Refuses a key not in `allowed` (naming the nearest allowed one when it looks like a typo of it); a
// "comment" key, a string, is allowed in every object. `prefix` goes before the key in the message
// ("registers[1].").
void CheckKeys(const Where& where, const Json& object, std::initializer_list<std::string_view> allowed,
               std::string_view prefix = "");

const Json& Required(const Where& where, const Json& object, std::string_view key);

const Json* Optional(const Json& object, std::string_view key);

std::string ReadString(const Where& where, std::string_view field, const Json& value);

// A JSON number (a non-negative integer) or a "0x..." string of at most 64 bits.
uint64_t ReadNumber(const Where& where, std::string_view field, const Json& value);

uint64_t ReadNumberUpTo(const Where& where, std::string_view field, const Json& value, uint64_t max);

// An expected status: a number, a "0x..." string or a UEFI name such as "EFI_OUT_OF_RESOURCES".
uint64_t ReadStatus(const Where& where, std::string_view field, const Json& value);

// "41 48 43 49" or "41484349": two hexadecimal digits a byte, blanks allowed between bytes.
std::vector<uint8_t> ReadHexBytes(const Where& where, std::string_view field, const Json& value);

// A device's place: "bb:dd.f" (or "0000:bb:dd.f") or [bus, device, function], within what a bus can hold.
PciLocation ReadDeviceLocation(const Where& where, std::string_view field, const Json& value);

// A location as a command carries it: any three bytes, or "absent" (0xFF in all three).
CommandLocation ReadCommandLocation(const Where& where, std::string_view field, const Json& value);

}  // namespace s3sim::tool::schema

#endif  // SATA_S3_TOOLS_SCENARIO_FIELDS_H_
