// SPDX-License-Identifier: BSD-2-Clause
// A scenario: the platform s3sim builds (image, buffer guard, PCI devices) and the steps it plays on it.
// The parser (ScenarioParser.h) fills these from a JSON file after checking every field; the runner
// (ScenarioRunner.h) plays them. Nothing here is half-filled: a Scenario that exists is complete.
#ifndef SATA_S3_TOOLS_SCENARIO_H_
#define SATA_S3_TOOLS_SCENARIO_H_

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "sim/pci/PciConfigSpace.h"
#include "sim/pci/PciHardwareModel.h"
#include "sim/Platform.h"

namespace s3sim::tool {

// A register that the platform's own firmware writes before the steps run.
struct RegisterSetting {
  uint32_t offset = 0;
  unsigned bytes = 1;  // 1, 2 or 4
  uint32_t value = 0;
};

struct DeviceSpec {
  PciLocation at;
  PciDeviceKind kind = PciDeviceKind::kPlain;
  // A real function's configuration (from an lspci dump, a configuration file or hex bytes in the
  // scenario), its bytes from offset 0: the model holds it (PciHardwareModel.h) before the steps.
  std::vector<uint8_t> config;
  std::string config_from;  // where the bytes came from, for the trace: "dump.txt (00:1f.2, line 4)"
  std::vector<PciRegisterTuning> tuning;   // reset values, writable bits and sizes the scenario sets
  std::vector<RegisterSetting> registers;  // written as firmware would, after the configuration
};

// A location as an SMI command carries it: three bytes, any value; 0xFF in any byte means absent.
using CommandLocation = std::array<uint8_t, 3>;
inline constexpr CommandLocation kAbsentLocation = {0xFF, 0xFF, 0xFF};

// Platform events, in the order a machine meets them.
enum class PhaseEvent {
  kEndOfDxe,
  kDxeSmmReadyToLock,
  kSmmReadyToLock,
  kExitBootServices,
  kLegacyBoot,
  kS3Suspend,  // the S3 entry, then power loss
  kS3Resume,   // the resume path
  kEndOfS3Resume,
};
const char* PhaseEventName(PhaseEvent event);  // as written in a scenario: "end-of-dxe", ...

// The four characters of a command word, '.' for each that does not print: "AHCI".
inline std::string CommandWordText(uint32_t signature) {
  std::string word;
  for (int i = 0; i < 4; ++i) {
    char c = static_cast<char>(signature >> (8 * i));
    word += (c >= 0x20 && c < 0x7F) ? c : '.';
  }
  return word;
}

// The kinds of step, each described once (Describe, below); a step's action names its kind (kKind) and
// lists its fields for the JSON report (Fields()).
//
// A new kind of step is: its value here, its entry in kStepKinds and in Describe, its action with kKind and
// Fields() in StepAction; its reader in tools/scenario/ScenarioSteps.cpp; its Play in tools/run/Runner.h and a
// tools/run/Play*.cpp. The compiler points at each: the checks below refuse an action whose kind has no
// entry, the reader's switch and the runner's and report's visits do not build without theirs. The trace,
// the JSON report, the HTML page and the JUnit report treat every kind alike through its description.
enum class StepKind { kLoad, kPhase, kSmi, kSmiBytes, kOsWrite, kExpect };

inline constexpr StepKind kStepKinds[] = {StepKind::kLoad,     StepKind::kPhase,   StepKind::kSmi,
                                          StepKind::kSmiBytes, StepKind::kOsWrite, StepKind::kExpect};

// What a step of the kind is to the run and its reports.
enum class StepRole {
  kAction,       // does something to the platform: a load, a phase event, an operating-system write
  kRequest,      // a request to the driver's handler: the handlers it reached and its buffer-guard calls
  kExpectation,  // a check of the run so far, which holds or fails
};

// How the HTML page's timeline draws a step of the kind: a circle in the kind's colour, with what the style
// adds. A step that could not run is drawn red whatever its kind.
enum class MarkerStyle {
  kPlain,        // labelled with the kind's name
  kExpectation,  // red when it failed; labelled with what it expects (the title after the kind's name)
  kRequest,      // orange when the buffer guard refused, red on an error status or a failure; labelled with
                 // the command word of a command, else the kind's name
  kPhase,        // labelled with the event; the S3 suspend and the resume drawn as purple squares
};

struct StepKindInfo {
  const char* name;  // as a scenario writes it, and the JSON report's "kind"
  StepRole role;
  bool notes_in_trace;  // its notes show in the normal trace, not only the verbose one
  const char* colour;   // of its marker in the HTML timeline
  MarkerStyle marker;
};

// Not usable in a constant expression: a kind that Describe has no entry for fails the check below it.
inline StepKindInfo UndescribedStepKind() {
  return {"unknown", StepRole::kAction, false, "#3a8fa0", MarkerStyle::kPlain};
}

constexpr StepKindInfo Describe(StepKind kind) {
  switch (kind) {
    case StepKind::kLoad:
      return {"load", StepRole::kAction, false, "#4a5160", MarkerStyle::kPlain};
    case StepKind::kPhase:
      return {"phase", StepRole::kAction, false, "#8d93a3", MarkerStyle::kPhase};
    case StepKind::kSmi:
      return {"smi", StepRole::kRequest, true, "#2b6fd6", MarkerStyle::kRequest};
    case StepKind::kSmiBytes:
      return {"smi-bytes", StepRole::kRequest, true, "#2b6fd6", MarkerStyle::kRequest};
    case StepKind::kOsWrite:
      // Its notes say what the write did to the table and its LockBox copy.
      return {"os-write", StepRole::kAction, true, "#3a8fa0", MarkerStyle::kPlain};
    case StepKind::kExpect:
      return {"expect", StepRole::kExpectation, false, "#2a8a45", MarkerStyle::kExpectation};
  }
  return UndescribedStepKind();
}

consteval bool EveryKindDescribed() {
  for (StepKind kind : kStepKinds) static_cast<void>(Describe(kind));
  return true;
}
static_assert(EveryKindDescribed(),
              "every kind of step needs its entry in Describe: the reports draw and name it from there");

inline const char* StepKindName(StepKind kind) { return Describe(kind).name; }
// A request to the driver's handler: a command or raw bytes.
inline bool IsRequest(StepKind kind) { return Describe(kind).role == StepRole::kRequest; }
inline bool IsExpectation(StepKind kind) { return Describe(kind).role == StepRole::kExpectation; }

// A field of a step as the JSON report writes it beside the step's kind: each action lists its own, in the
// report's order, and the report walks the list.
struct StepField {
  // "0x1C"; with `digits`, at least that many digits ("0x0407").
  struct Hex {
    uint64_t value = 0;
    unsigned digits = 0;
  };
  // What the value is says how the report writes it: text; a count, length or width (a number); an address,
  // offset or register value (Hex); bytes (a hexadecimal string); a command's location (bus, device, function
  // and whether it is absent); nothing, for an optional field the step leaves out (null). Bytes are the
  // action's own: a list lives no longer than the action it came from.
  using Value = std::variant<std::nullptr_t, std::string, uint64_t, Hex, std::span<const uint8_t>, CommandLocation>;

  const char* name;
  Value value;

  static Value HexOrNull(const std::optional<uint64_t>& value) { return value ? Value(Hex{*value}) : Value(nullptr); }
};
using StepFields = std::vector<StepField>;

struct LoadStep {
  static constexpr StepKind kKind = StepKind::kLoad;
  std::optional<uint64_t> expect_status;
  StepFields Fields() const { return {{"module", "driver"}}; }
};

struct PhaseStep {
  static constexpr StepKind kKind = StepKind::kPhase;
  PhaseEvent event;
  StepFields Fields() const { return {{"event", PhaseEventName(event)}}; }
};

// One of the driver's commands, built into its 13-byte message.
struct SmiStep {
  static constexpr StepKind kKind = StepKind::kSmi;
  uint32_t signature = 0;
  CommandLocation bridge = kAbsentLocation;
  CommandLocation controller = kAbsentLocation;
  uint8_t save_type = 1;
  std::optional<uint64_t> expect_status;
  StepFields Fields() const {
    return {{"command", CommandWordText(signature)},
            {"signature", StepField::Hex{signature}},
            {"bridge", bridge},
            {"controller", controller},
            {"save_type", uint64_t{save_type}}};
  }
};

// A raw message, for commands and lengths no well-formed caller sends.
struct SmiBytesStep {
  static constexpr StepKind kKind = StepKind::kSmiBytes;
  std::vector<uint8_t> bytes;
  uint64_t size = 0;  // MessageLength; the byte count unless the scenario says otherwise
  std::optional<uint64_t> expect_status;
  StepFields Fields() const { return {{"bytes", std::span<const uint8_t>(bytes)}, {"size", size}}; }
};

// A write from outside SMRAM by the operating system, at an address or at an offset into the
// boot-script table (wherever the table stands when the step runs).
struct OsWriteStep {
  static constexpr StepKind kKind = StepKind::kOsWrite;
  std::optional<uint64_t> address;
  std::optional<uint64_t> table_offset;
  std::vector<uint8_t> bytes;
  StepFields Fields() const {
    return {{"address", StepField::HexOrNull(address)},
            {"table_offset", StepField::HexOrNull(table_offset)},
            {"bytes", std::span<const uint8_t>(bytes)}};
  }
};

// Every register recorded before the last suspend holds the value it had before it.
struct ExpectRestoredStep {
  static constexpr StepKind kKind = StepKind::kExpect;
  StepFields Fields() const { return {{"expect", "restored"}}; }
};

// The table, as --table-out would write it now, holds this many records (header and terminate record
// not counted).
struct ExpectRecordsStep {
  static constexpr StepKind kKind = StepKind::kExpect;
  uint64_t records = 0;
  StepFields Fields() const { return {{"expect", "records"}, {"records", records}}; }
};

// The table held this many records at the last suspend: {"recorded": 0} states on purpose a cycle with
// nothing to restore, which "restored" refuses to pass.
struct ExpectRecordedStep {
  static constexpr StepKind kKind = StepKind::kExpect;
  uint64_t records = 0;
  StepFields Fields() const { return {{"expect", "recorded"}, {"records", records}}; }
};

// Every register the model names for the function at `at` holds the value it had before the last suspend.
struct ExpectBackStep {
  static constexpr StepKind kKind = StepKind::kExpect;
  PciLocation at;
  StepFields Fields() const { return {{"expect", "back"}, {"at", at.ToString()}}; }
};

// The register at `at` holds `reg.value` now.
struct ExpectRegisterStep {
  static constexpr StepKind kKind = StepKind::kExpect;
  PciLocation at;
  RegisterSetting reg;
  StepFields Fields() const {
    return {{"expect", "register"},
            {"at", at.ToString()},
            {"offset", StepField::Hex{reg.offset, 2}},
            {"width", uint64_t{reg.bytes} * 8},
            {"value", StepField::Hex{reg.value, 2 * reg.bytes}}};
  }
};

// The last resume replayed the table to its terminate record (ran) or stopped before (stopped).
struct ExpectResumeStep {
  static constexpr StepKind kKind = StepKind::kExpect;
  bool ran = true;
  StepFields Fields() const { return {{"expect", "resume"}, {"resume", ran ? "ran" : "stopped"}}; }
};

using StepAction = std::variant<LoadStep, PhaseStep, SmiStep, SmiBytesStep, OsWriteStep, ExpectRestoredStep,
                                ExpectRecordsStep, ExpectRecordedStep, ExpectBackStep, ExpectRegisterStep,
                                ExpectResumeStep>;

template <typename... Actions>
consteval bool EveryActionsKindListed(std::variant<Actions...>*) {
  auto listed = [](StepKind kind) {
    for (StepKind each : kStepKinds) {
      if (each == kind) return true;
    }
    return false;
  };
  return (listed(Actions::kKind) && ...);
}
static_assert(EveryActionsKindListed(static_cast<StepAction*>(nullptr)),
              "every action's kind needs its place in kStepKinds: the reader and the checks above walk that list");

inline StepKind StepKindOf(const StepAction& action) {
  return std::visit([](const auto& step) { return std::decay_t<decltype(step)>::kKind; }, action);
}

inline StepFields FieldsOf(const StepAction& action) {
  return std::visit([](const auto& step) { return step.Fields(); }, action);
}

struct Step {
  size_t index = 0;       // position in the file's "steps" list (0-based), for messages
  bool implicit = false;  // the driver load a scenario without a "load" step gets first (index unused)
  StepAction action;
};

struct Scenario {
  std::string file;         // as given on the command line, for messages
  std::string description;  // free text from the file, printed at the head of the trace
  ImageKind image = ImageKind::kEfi;
  GuardConfig guard;
  // The PCD protocol in the boot-services database. Without it every copy of the driver keeps private
  // boot-script instances and a table of its own.
  bool pcd = true;
  // EFI_SMM_ACCESS2_PROTOCOL in the boot-services database. Without it no copy of the driver gets the
  // SMRAM map, and none writes a boot-script table.
  bool smm_access = true;
  std::vector<DeviceSpec> devices;
  std::vector<Step> steps;  // with the implicit first load already in place
  bool no_steps = false;    // the file's "steps" is empty: nothing is checked
};

}  // namespace s3sim::tool

#endif  // SATA_S3_TOOLS_SCENARIO_H_
