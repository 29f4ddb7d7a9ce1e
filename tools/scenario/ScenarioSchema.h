// SPDX-License-Identifier: BSD-2-Clause
// The readers of the parts of a scenario file, for ParseScenario (tools/scenario/ScenarioParser.cpp): the platform
// it describes (tools/scenario/ScenarioSetup.cpp) and its steps (tools/scenario/ScenarioSteps.cpp).
#ifndef SATA_S3_TOOLS_SCENARIO_SCHEMA_H_
#define SATA_S3_TOOLS_SCENARIO_SCHEMA_H_

#include "tools/scenario/ScenarioFields.h"

namespace s3sim::tool::schema {

struct PhaseName {
  std::string_view name;
  PhaseEvent event;
};

constexpr PhaseName kPhaseNames[] = {
    {"end-of-dxe", PhaseEvent::kEndOfDxe},
    {"dxe-smm-ready-to-lock", PhaseEvent::kDxeSmmReadyToLock},
    {"smm-ready-to-lock", PhaseEvent::kSmmReadyToLock},
    {"exit-boot-services", PhaseEvent::kExitBootServices},
    {"legacy-boot", PhaseEvent::kLegacyBoot},
    {"s3-suspend", PhaseEvent::kS3Suspend},
    {"s3-resume", PhaseEvent::kS3Resume},
    {"end-of-s3-resume", PhaseEvent::kEndOfS3Resume},
};

ImageKind ReadImage(const Where& where, const Json& value);

GuardConfig ReadGuard(const std::string& file, const Json& value);

RegisterSetting ReadRegister(const Where& where, const std::string& field, const Json& value);

std::vector<DeviceSpec> ReadDevices(const std::string& file, const std::string& base_dir, const Json& value);

Step ReadStep(const std::string& file, size_t index, const Json& value);

}  // namespace s3sim::tool::schema

#endif  // SATA_S3_TOOLS_SCENARIO_SCHEMA_H_
