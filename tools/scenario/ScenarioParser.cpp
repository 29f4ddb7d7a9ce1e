// SPDX-License-Identifier: BSD-2-Clause
// Reading a scenario file: the text checked once as JSON, then read part by part (tools/scenario/ScenarioSetup.cpp,
// tools/scenario/ScenarioSteps.cpp) into a Scenario.
#include "tools/scenario/ScenarioParser.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <initializer_list>
#include <set>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "sim/memory/PhysicalMemory.h"
#include "tools/scenario/ConfigSource.h"
#include "tools/scenario/FileIo.h"
#include "tools/scenario/StatusText.h"
#include "tools/scenario/TextEscape.h"
#include "tools/scenario/ScenarioSchema.h"

namespace s3sim::tool {

using namespace schema;

namespace {

// No scenario nests deeper than a handful of levels; a file that does is refused before anything walks it
// (printing or freeing a value nested a million deep would exhaust the stack).
constexpr int kMaxNesting = 16;

// Reads the text once without building anything, for what the value tree cannot tell: nlohmann keeps the
// last of two equal keys without a word, and a scenario with two "kind"s in one device is a mistake; a value
// nested deeper than kMaxNesting is refused before a tree of it is built; and a text that is not JSON is
// refused with the reader's own message. (A parse that builds the tree through a callback does the first
// two as well, but nlohmann then searches the enclosing list for discarded values at the end of every
// element, which makes a scenario of n steps cost n squared to read.)
struct ParseWatcher {
  std::vector<std::set<std::string>> open_objects;  // the keys of each open object, up to kMaxNesting deep
  int open = 0;                                     // lists and objects open around the next value
  std::optional<std::string> duplicate;
  bool too_deep = false;
  std::optional<std::string> error;  // the reader's message for a text that is not JSON
  bool overflow = false;             // the error is a number that overflows a double (nlohmann's 406)

  bool Value() {
    too_deep = too_deep || open > kMaxNesting;
    return true;
  }
  bool Open(bool object) {
    Value();
    if (object && open <= kMaxNesting) open_objects.emplace_back();
    ++open;
    return true;
  }
  bool Close(bool object) {
    --open;
    if (object && open <= kMaxNesting && !open_objects.empty()) open_objects.pop_back();
    return true;
  }

  bool null() { return Value(); }
  bool boolean(bool) { return Value(); }
  bool number_integer(Json::number_integer_t) { return Value(); }
  bool number_unsigned(Json::number_unsigned_t) { return Value(); }
  bool number_float(Json::number_float_t, const Json::string_t&) { return Value(); }
  bool string(Json::string_t&) { return Value(); }
  bool binary(Json::binary_t&) { return Value(); }
  bool start_object(std::size_t) { return Open(true); }
  bool end_object() { return Close(true); }
  bool start_array(std::size_t) { return Open(false); }
  bool end_array() { return Close(false); }
  bool key(Json::string_t& name) {
    Value();
    if (open <= kMaxNesting && !open_objects.empty() && !open_objects.back().insert(name).second && !duplicate) {
      duplicate = name;
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& failure) {
    error = failure.what();
    overflow = failure.id == 406;
    return false;
  }
};

// The text with every number that overflows a double (1e400) written as the largest double of its sign.
// nlohmann refuses such a number where it reads it, with no word of where in the scenario it sits; read
// this way, the field that holds it refuses it with the file, step and field like every other bad value.
// Only numbers outside strings are looked at; the text is otherwise unchanged.
std::string ClampOverflowingNumbers(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') {
      size_t end = i + 1;
      while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
      end = std::min(end + 1, text.size());
      out.append(text.substr(i, end - i));
      i = end;
      continue;
    }
    if (c != '-' && (c < '0' || c > '9')) {
      out += c;
      ++i;
      continue;
    }
    size_t end = i + 1;
    while (end < text.size() && (std::string_view("0123456789.eE+-").find(text[end]) != std::string_view::npos)) ++end;
    const std::string token(text.substr(i, end - i));
    const double value = std::strtod(token.c_str(), nullptr);
    if (std::isinf(value)) {
      if (value < 0) out += '-';
      out.append(kOverflowedText);
    } else {
      out += token;
    }
    i = end;
  }
  return out;
}

// Watches the whole text; nothing is built unless it reads as JSON, no deeper than kMaxNesting.
ParseWatcher WatchJson(std::string_view text) {
  ParseWatcher watcher;
  Json::sax_parse(text.begin(), text.end(), &watcher);
  return watcher;
}

}  // namespace

const char* PhaseEventName(PhaseEvent event) {
  for (const auto& phase : kPhaseNames) {
    if (phase.event == event) return phase.name.data();
  }
  return "unknown";
}

std::optional<PciLocation> ParseLocationText(std::string_view text) {
  auto location = ParseSegmentLocation(text);
  if (!location || location->domain != 0) return std::nullopt;
  return location->at;
}

Scenario ParseScenario(std::string_view text, const std::string& file, const std::string& base_dir) {
  Where top(file, "");
  // The JSON reader takes a NUL byte for the end of the text and would drop whatever follows it unread.
  if (size_t nul = text.find('\0'); nul != std::string_view::npos) {
    top.Fail("", fmt::format("a NUL byte at offset {}: a scenario is text", nul));
  }
  std::string clamped;
  ParseWatcher watcher = WatchJson(text);
  if (watcher.overflow) {
    // A number that overflows a double (nlohmann's error 406): read again with such numbers clamped.
    clamped = ClampOverflowingNumbers(text);
    text = clamped;
    watcher = WatchJson(text);
  }
  if (watcher.error) {
    // "[json.exception.parse_error.101] parse error at line 3, column 7: ..." without the library's tag.
    std::string what = *watcher.error;
    if (auto tag_end = what.find("] "); what.rfind("[json.exception", 0) == 0 && tag_end != std::string::npos) {
      what = what.substr(tag_end + 2);
    }
    top.Fail("", "not valid JSON: " + what);
  }
  if (watcher.too_deep) top.Fail("", fmt::format("values nested deeper than {} levels", kMaxNesting));
  if (watcher.duplicate) top.Fail(*watcher.duplicate, "the key appears twice in one object");
  const Json root = Json::parse(text.begin(), text.end());
  if (!root.is_object()) top.Fail("", fmt::format("expected a JSON object at the top, got {}", Shown(root)));
  CheckKeys(top, root, {"$schema", "description", "image", "guard", "pcd", "smm-access", "devices", "steps"});
  if (const Json* schema_url = Optional(root, kSchemaKey)) ReadString(top, kSchemaKey, *schema_url);

  Scenario scenario;
  scenario.file = file;
  if (const Json* description = Optional(root, "description")) {
    scenario.description = ReadString(top, "description", *description);
  }
  if (const Json* image = Optional(root, "image")) scenario.image = ReadImage(top, *image);
  if (const Json* guard = Optional(root, "guard")) scenario.guard = ReadGuard(file, *guard);
  if (const Json* pcd = Optional(root, "pcd")) {
    if (!pcd->is_boolean()) top.Fail("pcd", fmt::format("expected true or false, got {}", Shown(*pcd)));
    scenario.pcd = pcd->get<bool>();
  }
  if (const Json* smm_access = Optional(root, "smm-access")) {
    if (!smm_access->is_boolean()) {
      top.Fail("smm-access", fmt::format("expected true or false, got {}", Shown(*smm_access)));
    }
    scenario.smm_access = smm_access->get<bool>();
  }
  if (const Json* devices = Optional(root, "devices")) scenario.devices = ReadDevices(file, base_dir, *devices);

  const Json& steps = Required(top, root, "steps");
  if (!steps.is_array()) top.Fail("steps", fmt::format("expected a list, got {}", Shown(steps)));
  bool has_load = false;
  scenario.no_steps = steps.empty();
  for (size_t i = 0; i < steps.size(); ++i) {
    Step step = ReadStep(file, i, steps[i]);
    has_load = has_load || std::holds_alternative<LoadStep>(step.action);
    scenario.steps.push_back(std::move(step));
  }
  // Without a load step the driver is loaded before everything else.
  if (!has_load) scenario.steps.insert(scenario.steps.begin(), Step{0, true, LoadStep{}});
  return scenario;
}

Scenario LoadScenarioFile(const std::string& path) {
  std::vector<uint8_t> bytes;
  try {
    bytes = ReadInputBytes(path, kMaxScenarioFileBytes);
  } catch (const ToolError& error) {
    throw ScenarioError(error.what());
  }
  // A configuration file named by a relative path lies beside the scenario (for standard input: here).
  const std::string base_dir = path == kStandardStreamPath ? "" : std::filesystem::path(path).parent_path().string();
  return ParseScenario(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), InputName(path),
                       base_dir);
}

}  // namespace s3sim::tool
