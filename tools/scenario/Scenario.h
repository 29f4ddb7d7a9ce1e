// SPDX-License-Identifier: BSD-2-Clause
// A scenario: the platform s3sim builds (image, buffer guard, PCI devices) and the steps it plays on it.
// The parser (ScenarioParser.h) fills these from a JSON file after checking every field; the runner
// (ScenarioRunner.h) plays them. Nothing here is half-filled: a Scenario that exists is complete.
#ifndef SATA_S3_TOOLS_SCENARIO_H_
#define SATA_S3_TOOLS_SCENARIO_H_

#include <array>
#include <cstdint>
#include <optional>
#include <string>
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

struct LoadStep {
  std::optional<uint64_t> expect_status;
};

struct PhaseStep {
  PhaseEvent event;
};

// One of the driver's commands, built into its 13-byte message.
struct SmiStep {
  uint32_t signature = 0;
  CommandLocation bridge = kAbsentLocation;
  CommandLocation controller = kAbsentLocation;
  uint8_t save_type = 1;
  std::optional<uint64_t> expect_status;
};

// A raw message, for commands and lengths no well-formed caller sends.
struct SmiBytesStep {
  std::vector<uint8_t> bytes;
  uint64_t size = 0;  // MessageLength; the byte count unless the scenario says otherwise
  std::optional<uint64_t> expect_status;
};

// A write from outside SMRAM by the operating system, at an address or at an offset into the
// boot-script table (wherever the table stands when the step runs).
struct OsWriteStep {
  std::optional<uint64_t> address;
  std::optional<uint64_t> table_offset;
  std::vector<uint8_t> bytes;
};

// Every register recorded before the last suspend holds the value it had before it.
struct ExpectRestoredStep {};

// The table, as --table-out would write it now, holds this many records (header and terminate record
// not counted).
struct ExpectRecordsStep {
  uint64_t records = 0;
};

// The table held this many records at the last suspend: {"recorded": 0} states on purpose a cycle with
// nothing to restore, which "restored" refuses to pass.
struct ExpectRecordedStep {
  uint64_t records = 0;
};

// Every register the model names for the function at `at` holds the value it had before the last suspend.
struct ExpectBackStep {
  PciLocation at;
};

// The register at `at` holds `reg.value` now.
struct ExpectRegisterStep {
  PciLocation at;
  RegisterSetting reg;
};

// The last resume replayed the table to its terminate record (ran) or stopped before (stopped).
struct ExpectResumeStep {
  bool ran = true;
};

using StepAction = std::variant<LoadStep, PhaseStep, SmiStep, SmiBytesStep, OsWriteStep, ExpectRestoredStep,
                                ExpectRecordsStep, ExpectRecordedStep, ExpectBackStep, ExpectRegisterStep,
                                ExpectResumeStep>;

// The kind of a step, as a scenario names it. Every action is of one kind (StepKindOf) and the writers
// branch on the kind, so a new kind of step shows in every switch over it.
enum class StepKind { kLoad, kPhase, kSmi, kSmiBytes, kOsWrite, kExpect };

// As a scenario writes it: "load", "phase", "smi", "smi-bytes", "os-write", "expect".
inline const char* StepKindName(StepKind kind) {
  switch (kind) {
    case StepKind::kLoad:
      return "load";
    case StepKind::kPhase:
      return "phase";
    case StepKind::kSmi:
      return "smi";
    case StepKind::kSmiBytes:
      return "smi-bytes";
    case StepKind::kOsWrite:
      return "os-write";
    case StepKind::kExpect:
      return "expect";
  }
  return "unknown";
}

inline StepKind StepKindOf(const StepAction& action) {
  // One overload per action: an action without one does not compile.
  struct Kinds {
    StepKind operator()(const LoadStep&) const { return StepKind::kLoad; }
    StepKind operator()(const PhaseStep&) const { return StepKind::kPhase; }
    StepKind operator()(const SmiStep&) const { return StepKind::kSmi; }
    StepKind operator()(const SmiBytesStep&) const { return StepKind::kSmiBytes; }
    StepKind operator()(const OsWriteStep&) const { return StepKind::kOsWrite; }
    StepKind operator()(const ExpectRestoredStep&) const { return StepKind::kExpect; }
    StepKind operator()(const ExpectRecordsStep&) const { return StepKind::kExpect; }
    StepKind operator()(const ExpectRecordedStep&) const { return StepKind::kExpect; }
    StepKind operator()(const ExpectBackStep&) const { return StepKind::kExpect; }
    StepKind operator()(const ExpectRegisterStep&) const { return StepKind::kExpect; }
    StepKind operator()(const ExpectResumeStep&) const { return StepKind::kExpect; }
  };
  return std::visit(Kinds{}, action);
}

// A request to the driver's handler: a command or raw bytes.
inline bool IsRequest(StepKind kind) {
  switch (kind) {
    case StepKind::kSmi:
    case StepKind::kSmiBytes:
      return true;
    case StepKind::kLoad:
    case StepKind::kPhase:
    case StepKind::kOsWrite:
    case StepKind::kExpect:
      return false;
  }
  return false;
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
