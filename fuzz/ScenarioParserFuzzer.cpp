// SPDX-License-Identifier: BSD-2-Clause
// libFuzzer harness for the scenario parser: any text gives a complete Scenario or a ScenarioError
// naming what is wrong; no other exception, no crash, no sanitizer report. A scenario that parses is
// parsed again from the same text to the same step count (the parser keeps no state between files).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>

#include "tools/scenario/ScenarioParser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    const s3sim::tool::Scenario first = s3sim::tool::ParseScenario(text, "fuzz.json");
    const s3sim::tool::Scenario second = s3sim::tool::ParseScenario(text, "fuzz.json");
    if (first.steps.size() != second.steps.size()) {
      fprintf(stderr, "scenario harness finding: the same text parsed to %zu and %zu steps\n", first.steps.size(),
              second.steps.size());
      abort();
    }
  } catch (const s3sim::tool::ScenarioError& error) {
    if (std::string_view(error.what()).find("fuzz.json") == std::string_view::npos) {
      fprintf(stderr, "scenario harness finding: an error that does not name the file: %s\n", error.what());
      abort();
    }
  } catch (const std::exception& error) {
    fprintf(stderr, "scenario harness finding: the parser let through %s\n", error.what());
    abort();
  }
  return 0;
}
