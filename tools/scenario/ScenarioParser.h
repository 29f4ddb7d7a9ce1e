// SPDX-License-Identifier: BSD-2-Clause
// Reads a scenario file (format: docs/scenario.md). Every field is checked before anything runs; the first
// fault raises ScenarioError with a message that names the file, the device or step, and the field:
//   examples/bad.json: steps[2] (smi): bridge: expected "bb:dd.f", "absent" or [bus, device, function]
#ifndef SATA_S3_TOOLS_SCENARIO_PARSER_H_
#define SATA_S3_TOOLS_SCENARIO_PARSER_H_

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

#include "tools/scenario/Scenario.h"

namespace s3sim::tool {

class ScenarioError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A scenario file larger than this is refused unread: no scenario needs it, and a device file or a
// mistaken path must not be read without end.
inline constexpr size_t kMaxScenarioFileBytes = 4u << 20;

// Parses scenario text; `file` names it in messages, and a device's configuration file with a relative
// path is found from `base_dir` (empty: the working directory).
Scenario ParseScenario(std::string_view text, const std::string& file, const std::string& base_dir = "");

// Reads and parses a scenario file ("-": standard input, named <stdin>); an unreadable file is a
// ScenarioError too.
Scenario LoadScenarioFile(const std::string& path);

// "00:1f.2" or "0000:00:1f.2": hexadecimal bus, device 0-1f and function 0-7, in domain 0 (the platform's
// one PCI segment); nullopt for anything else.
std::optional<PciLocation> ParseLocationText(std::string_view text);

}  // namespace s3sim::tool

#endif  // SATA_S3_TOOLS_SCENARIO_PARSER_H_
