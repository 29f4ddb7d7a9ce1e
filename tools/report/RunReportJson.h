// SPDX-License-Identifier: BSD-2-Clause
// `s3sim run --report PATH`: the facts of the trace as JSON (layout in docs/scenario.md).
#ifndef SATA_S3_TOOLS_RUN_REPORT_JSON_H_
#define SATA_S3_TOOLS_RUN_REPORT_JSON_H_

#include <nlohmann/json.hpp>

#include "tools/run/RunReport.h"

namespace s3sim::tool {

nlohmann::ordered_json RunReportJson(const RunReport& report);
// A restore report, with the suspend it compares with.
nlohmann::ordered_json RestoreReportJson(const RestoreReport& restore, size_t suspend_step, Baseline baseline);

}  // namespace s3sim::tool

#endif  // SATA_S3_TOOLS_RUN_REPORT_JSON_H_
