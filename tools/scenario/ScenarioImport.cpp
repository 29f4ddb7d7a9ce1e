// SPDX-License-Identifier: BSD-2-Clause
// Finding the controllers and their bridges among a machine's functions, and writing the scenario that
// plays their save request through a whole boot and S3 cycle.
#include "tools/scenario/ScenarioImport.h"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "tools/scenario/TextEscape.h"

namespace s3sim::tool {
namespace {

using Json = nlohmann::ordered_json;

// One past the last offset needed, so a size of at least 0x0F means bytes 0x0A, 0x0B and 0x0E can
// all be read.
constexpr size_t kHeaderTypeEnd = 0x0F;  // Header Type at 0x0E
constexpr size_t kBusNumbersEnd = 0x1B;  // a bridge's primary, secondary and subordinate bus at 0x18-0x1A
constexpr uint8_t kClassMassStorage = 0x01;
constexpr uint8_t kSubClassIde = 0x01;
constexpr uint8_t kSubClassSata = 0x06;

// Points into the caller's list of functions, so it is good only while ImportScenario runs; the
// result holds copies of the text instead. The accessors index without a check: ImportScenario
// admits a function only with 0x0F bytes or more, enough for HeaderLayout and Ids, while Secondary
// and Subordinate need 0x1B and are called only on entries of `bridges`.
struct Placed {
  const ImportedFunction* source;
  PciLocation at() const { return source->function.location.at; }
  const std::vector<uint8_t>& bytes() const { return source->function.bytes; }
  // Bit 7 marks a multi-function device and is no part of the layout: 0x81 gives 1, a bridge, as
  // 0x01 does.
  uint8_t HeaderLayout() const { return bytes()[0x0E] & 0x7F; }
  uint8_t Secondary() const { return bytes()[0x19]; }
  uint8_t Subordinate() const { return bytes()[0x1A]; }
  // The IDs are stored low byte first, so the bytes swap: 86 80 22 29 prints as "8086:2922".
  std::string Ids() const {
    return fmt::format("{:02x}{:02x}:{:02x}{:02x}, rev {:02x}", bytes()[1], bytes()[0], bytes()[3], bytes()[2],
                       bytes()[8]);
  }
};

// The bridge stays empty until the loop that writes the steps looks for one whose secondary bus is
// the controller's bus.
struct Controller {
  Placed function;
  PciDeviceKind kind;
  std::optional<Placed> bridge;
};

// Two digits a byte with one blank between, as in "86 80 22", a form that ReadHexBytes reads back.
std::string HexBytes(const std::vector<uint8_t>& bytes) {
  std::string text;
  text.reserve(bytes.size() * 3);
  for (size_t i = 0; i < bytes.size(); ++i) text += fmt::format("{}{:02x}", i == 0 ? "" : " ", bytes[i]);
  return text;
}

Json Device(const Placed& function, PciDeviceKind kind) {
  Json device;
  device["at"] = function.at().ToString();
  device["kind"] = PciDeviceKindName(kind);
  device["config"] = HexBytes(function.bytes());
  return device;
}

// One line of JSON with a blank after each separator: {"smi": "AHCI", "bridge": "absent"}.
std::string Inline(const Json& value) {
  if (value.is_object()) {
    std::string text = "{";
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (it != value.begin()) text += ", ";
      // The key is dumped as a JSON string of its own, which quotes it and escapes what needs
      // escaping.
      text += Json(it.key()).dump() + ": " + Inline(it.value());
    }
    return text + "}";
  }
  if (value.is_array()) {
    std::string text = "[";
    for (size_t i = 0; i < value.size(); ++i) text += (i ? ", " : "") + Inline(value[i]);
    return text + "]";
  }
  // With the default handler dump throws on text that is not valid UTF-8; `replace` writes U+FFFD
  // for the bad bytes, so an odd source name in the description cannot stop the output.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

// Works in three passes: place each usable function by location, sort the placed ones into bridges
// and controllers, then give each controller its bridge, its device entries and one smi step. What
// is left out or ambiguous gets a line in `unplaced`, and the import goes on.
ImportResult ImportScenario(const std::vector<ImportedFunction>& functions, const std::string& sources) {
  ImportResult result;
  // Ordered by location, so bridges, controllers and their smi steps come out in that order
  // whatever the order of the input.
  std::map<PciLocation, Placed> placed;
  for (const ImportedFunction& imported : functions) {
    const ConfigFunction& function = imported.function;
    const std::string name = fmt::format("{} ({})", SegmentLocationText(function.location), imported.from);
    if (function.location.domain != 0) {
      result.unplaced.push_back(fmt::format("{}: domain {:04x}: this platform has one PCI segment, 0000", name,
                                            function.location.domain));
      continue;
    }
    if (function.bytes.size() < kHeaderTypeEnd) {
      result.unplaced.push_back(fmt::format("{}: {} bytes do not reach its class code and header type", name,
                                            function.bytes.size()));
      continue;
    }
    // emplace leaves an entry already there untouched, so the first source to name a location wins
    // and `it` leads to it for the message.
    if (auto [it, inserted] = placed.emplace(function.location.at, Placed{&imported}); !inserted) {
      result.unplaced.push_back(fmt::format("{}: the function appears again (first in {}); the first is taken", name,
                                            it->second.source->from));
    }
  }

  std::vector<Placed> bridges;
  std::vector<Controller> controllers;
  for (const auto& [at, function] : placed) {
    const std::vector<uint8_t>& bytes = function.bytes();
    const bool storage = bytes[0x0B] == kClassMassStorage;
    const bool sata = storage && bytes[0x0A] == kSubClassSata;
    const bool ide = storage && bytes[0x0A] == kSubClassIde;
    // The layout is tested before the class, so a type 1 function counts as a bridge even if its
    // class bytes say mass storage.
    if (function.HeaderLayout() == 1) {
      if (bytes.size() >= kBusNumbersEnd) {
        bridges.push_back(function);
      } else {
        result.unplaced.push_back(fmt::format("{} ({}): a bridge whose {} bytes do not reach its bus numbers",
                                              at.ToString(), function.source->from, bytes.size()));
      }
    } else if ((sata || ide) && function.HeaderLayout() != 0) {
      result.unplaced.push_back(fmt::format("{} ({}): class 01:{:02x} with header type {}, not a controller's type 0",
                                            at.ToString(), function.source->from, bytes[0x0A],
                                            function.HeaderLayout()));
    } else if (sata || ide) {
      controllers.push_back(Controller{function, sata ? PciDeviceKind::kAhci : PciDeviceKind::kIde, std::nullopt});
    }
  }
  // Returns before the scenario is filled in; the notes gathered in `unplaced` still reach the
  // caller.
  if (controllers.empty()) return result;

  // Keyed by location, so a bridge above two controllers is listed once: the second emplace
  // changes nothing.
  std::map<PciLocation, Json> devices;
  Json steps = Json::array();
  steps.push_back(Json{{"load", "driver"}, {"expect-status", "EFI_SUCCESS"}});
  std::string summary;
  for (Controller& controller : controllers) {
    const uint8_t bus = controller.function.at().bus;
    for (const Placed& bridge : bridges) {
      // A secondary bus of 0 never matches, so a bridge with no bus number assigned is not taken
      // as the parent of a controller on bus 0.
      if (bridge.Secondary() != bus || bridge.Secondary() == 0) continue;
      if (!controller.bridge) {
        // Bridges are walked in location order, so when several claim the bus the one with the
        // lowest location is kept and the others are reported.
        controller.bridge = bridge;
      } else {
        result.unplaced.push_back(fmt::format("{}: bus {:02x} is also the secondary bus of {}; {} is taken as the bridge "
                                              "above {}",
                                              bridge.at().ToString(), bus, controller.bridge->at().ToString(),
                                              controller.bridge->at().ToString(), controller.function.at().ToString()));
      }
    }
    const std::string what = fmt::format("{} controller {} ({})", controller.kind == PciDeviceKind::kAhci ? "AHCI" : "IDE",
                                         controller.function.at().ToString(), controller.function.Ids());
    std::string where;
    if (controller.bridge) {
      where = fmt::format("behind bridge {} (buses {:02x}-{:02x})", controller.bridge->at().ToString(),
                          controller.bridge->Secondary(), controller.bridge->Subordinate());
      devices.emplace(controller.bridge->at(), Device(*controller.bridge, PciDeviceKind::kBridge));
    } else {
      where = fmt::format("on bus {:02x} with no bridge above it", bus);
      for (const Placed& bridge : bridges) {
        // Finds a bridge further up: with the controller on bus 02 and a bridge holding buses
        // 01-03, the secondary bus 01 did not match above, but 02 lies in the range, so a bridge
        // between them is absent from the sources. Each bridge whose range covers the bus gets its
        // own line.
        if (bus != 0 && bridge.Secondary() <= bus && bus <= bridge.Subordinate()) {
          result.unplaced.push_back(fmt::format("the bridge directly above bus {:02x} is not in the sources ({} holds "
                                                "buses {:02x}-{:02x}): {} is sent with an absent bridge",
                                                bus, bridge.at().ToString(), bridge.Secondary(), bridge.Subordinate(),
                                                controller.function.at().ToString()));
        }
      }
    }
    devices.emplace(controller.function.at(), Device(controller.function, controller.kind));

    Json smi;
    const std::string at = controller.function.at().ToString();
    std::string how;
    if (controller.kind == PciDeviceKind::kAhci) {
      smi["smi"] = "AHCI";
      smi["bridge"] = controller.bridge ? controller.bridge->at().ToString() : "absent";
      smi["controller"] = at;
    } else {
      // "IDE0" reads and records its table at the bridge location, and records nothing without one: a
      // controller with no bridge above it is named there.
      smi["smi"] = "IDE0";
      smi["bridge"] = controller.bridge ? controller.bridge->at().ToString() : at;
      smi["controller"] = at;
      how = controller.bridge ? " (\"IDE0\" records the IDE table at the bridge location, not at the controller's)"
                              : " (the controller named as the bridge location, where \"IDE0\" records the IDE table)";
    }
    smi["save-type"] = 1;
    smi["expect-status"] = "EFI_SUCCESS";
    result.found.push_back(fmt::format("{} {}: smi {} bridge {} controller {}{}", what, where,
                                       smi["smi"].get<std::string>(), smi["bridge"].get<std::string>(), at, how));
    summary += fmt::format("{}{} {}", summary.empty() ? "" : "; ", what, where);
    // The move comes last because `found` reads the smi and bridge fields from this object just
    // above.
    steps.push_back(std::move(smi));
  }
  // These follow all the smi steps, so every controller's request is played before the first phase
  // event, and the suspend comes before the resume.
  for (const char* phase : {"end-of-dxe", "dxe-smm-ready-to-lock", "smm-ready-to-lock", "exit-boot-services",
                            "s3-suspend", "s3-resume"}) {
    steps.push_back(phase);
  }
  // Placed after the resume, since the check compares registers with their values before the last
  // suspend.
  steps.push_back(Json{{"expect", "restored"}});
  steps.push_back("end-of-s3-resume");

  result.controllers = controllers.size();
  Json& scenario = result.scenario;
  // ordered_json keeps keys in the order they are first assigned, so these assignments set the
  // order of the scenario's keys.
  scenario["description"] = fmt::format(
      "Imported from {}: {}. The devices hold the source's configuration; the steps send the request the "
      "platform would send and play the whole boot and S3 cycle. \"restored\" expects every recorded register "
      "back; whether each device comes back whole is the restore report's verdict.",
      sources, summary);
  scenario["image"] = "efi";
  scenario["guard"] = "strict";
  scenario["devices"] = Json::array();
  for (auto& [at, device] : devices) scenario["devices"].push_back(std::move(device));
  scenario["steps"] = std::move(steps);
  return result;
}

// Needs the five keys that ImportScenario sets: operator[] on a const object must not be given an
// absent key, so a result without controllers has no text to write. The layout is built by hand to
// keep each step on one line and each device on two.
std::string ImportedScenarioText(const Json& scenario) {
  std::string text = "{\n";
  text += fmt::format("  \"description\": {},\n", Inline(scenario["description"]));
  text += fmt::format("  \"image\": {},\n", Inline(scenario["image"]));
  text += fmt::format("  \"guard\": {},\n", Inline(scenario["guard"]));
  text += "  \"devices\": [\n";
  const Json& devices = scenario["devices"];
  for (size_t i = 0; i < devices.size(); ++i) {
    const Json& device = devices[i];
    // Doubled braces are fmt's escape for a literal brace. The comma is left off the last entry,
    // as JSON allows none before the closing bracket.
    text += fmt::format("    {{\"at\": {}, \"kind\": {},\n     \"config\": {}}}{}\n", Inline(device["at"]),
                        Inline(device["kind"]), Inline(device["config"]), i + 1 < devices.size() ? "," : "");
  }
  text += "  ],\n  \"steps\": [\n";
  const Json& steps = scenario["steps"];
  for (size_t i = 0; i < steps.size(); ++i) {
    text += fmt::format("    {}{}\n", Inline(steps[i]), i + 1 < steps.size() ? "," : "");
  }
  text += "  ]\n}\n";
  return text;
}

}  // namespace s3sim::tool
