// SPDX-License-Identifier: BSD-2-Clause
// The run as one self-contained HTML page (`s3sim run --html PATH`): no script, font or style from
// anywhere else, the pictures drawn as inline SVG. On one page:
//   - the result (green only when the run passed and every device came back), the counts, the set-up notes;
//   - the verdict: a card per device, those NOT BACK first, with every register not back and its bits;
//   - a timeline of the steps (phases, requests with their status, suspend and resume, expectations),
//     each marker linking to the step's block further down; a run of the same step is one marker;
//   - the boot-script table's fill over the run: bytes used against the allocation, the reserve kept for
//     records after the lock, each creation and growth with its move;
//   - per device, its registers before the suspend and after the last resume, recorded or not, back or
//     not, as a grid: the rows that differ first, the rest folded;
//   - the warnings, then every step with its records, LockBox changes, replay and notes.
// Every string from the scenario is escaped: a description cannot add markup to the page. The page sets a
// viewport and stacks the grid's cells on a narrow screen.
#ifndef SATA_S3_TOOLS_HTML_REPORT_H_
#define SATA_S3_TOOLS_HTML_REPORT_H_

#include <string>
#include <string_view>

#include "tools/run/RunReport.h"

namespace s3sim::tool {

std::string HtmlReport(const RunReport& report);

// Text for HTML content and attribute values: & < > " ' as entities, control characters escaped as the
// trace writes them.
std::string HtmlText(std::string_view text);

}  // namespace s3sim::tool

#endif  // SATA_S3_TOOLS_HTML_REPORT_H_
