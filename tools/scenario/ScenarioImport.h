// SPDX-License-Identifier: BSD-2-Clause
// A real machine turned into a scenario: from the functions of its configuration sources, every SATA
// controller (class 01:06 AHCI, 01:01 IDE) and the bridge directly above each (a type 1 function whose
// secondary bus is the controller's) or none, with their whole configuration; the request the platform
// would send for each; and the whole boot and S3 cycle, ready for `s3sim run`.
#ifndef SATA_S3_TOOLS_SCENARIO_IMPORT_H_
#define SATA_S3_TOOLS_SCENARIO_IMPORT_H_

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/scenario/ConfigSource.h"

namespace s3sim::tool {

// One function as a source gave it, with where it came from ("dump.txt:7", ".../0000:00:1f.2/config").
struct ImportedFunction {
  ConfigFunction function;
  std::string from;
};

struct ImportResult {
  nlohmann::ordered_json scenario;  // empty when no controller was found
  size_t controllers = 0;
  std::vector<std::string> found;     // one line per controller: what it is and the request made for it
  std::vector<std::string> unplaced;  // what the import could not place, and why
};

// `sources` names the sources in the scenario's description.
ImportResult ImportScenario(const std::vector<ImportedFunction>& functions, const std::string& sources);

// The scenario as the import writes it: one device, step or register a line where that reads best.
std::string ImportedScenarioText(const nlohmann::ordered_json& scenario);

}  // namespace s3sim::tool

#endif  // SATA_S3_TOOLS_SCENARIO_IMPORT_H_
