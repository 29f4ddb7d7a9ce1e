// SPDX-License-Identifier: BSD-2-Clause
#include "tools/report/JunitReport.h"

#include <fmt/format.h>

#include "tools/report/RunSummary.h"
#include "tools/scenario/TextEscape.h"

namespace s3sim::tool {
namespace {

// Text as XML character data or an attribute value. Control characters are not allowed in XML 1.0 at
// all: they are written as the trace writes them (\n, \x1B) first.
std::string Xml(std::string_view raw) {
  const std::string text = EscapeControls(raw);
  std::string out;
  out.reserve(text.size());
  // Each character is looked at once, so an & that already stands in the text is escaped too and a
  // reader gets back the text as it was. "a<b" grows from 3 to 6 characters, so the reserve above
  // is only a lower bound.
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

// One testcase element before it is written. Cases fills it with raw text and JunitSuite escapes
// it, so text stored here must not be escaped yet.
struct TestCase {
  std::string name;
  enum class Outcome { kPassed, kFailure, kError, kSkipped } outcome = Outcome::kPassed;
  std::string message;  // the one line of a failure, an error or a skip
  std::string detail;   // more lines, for the element's text
};

// An implicit step shows [-] where others show their index: a step with index 3 and title
// "suspend" reads "[3] suspend".
std::string StepName(const StepReport& step) {
  return fmt::format("{} {}", step.implicit ? std::string("[-]") : fmt::format("[{}]", step.index), step.title);
}

// Builds the cases in a fixed order: expectations in step order, device verdicts, strict warnings,
// the run's error, the output errors. Nothing is counted here; JunitSuite takes its totals from
// the outcomes, so a new kind of case only has to be added to this list.
std::vector<TestCase> Cases(const RunReport& report) {
  std::vector<TestCase> cases;
  for (const StepReport& step : report.steps) {
    if (!IsExpectation(step.kind) && !step.expected_status) continue;
    TestCase expectation{StepName(step), TestCase::Outcome::kPassed, "", ""};
    // An error is looked at before a failure, so a step that has both becomes one error and is not
    // counted twice.
    if (step.error) {
      expectation.outcome = TestCase::Outcome::kError;
      expectation.message = *step.error;
    } else if (step.failure) {
      expectation.outcome = TestCase::Outcome::kFailure;
      expectation.message = *step.failure;
    }
    // Warnings go into the detail and leave the outcome alone: a passed step with warnings stays
    // passed but gets a system-out element.
    for (const std::string& warning : step.warnings) expectation.detail += "warning: " + warning + "\n";
    cases.push_back(std::move(expectation));
  }
  const RunSummary summary = Summarize(report);
  for (const DeviceSummary& device : summary.devices) {
    TestCase verdict{fmt::format("device {} {} back after the last resume", device.at.ToString(),
                                 PciDeviceKindName(device.kind)),
                     TestCase::Outcome::kPassed, "", ""};
    // Set whether or not the device is back, so a passed device still shows its counts.
    verdict.detail = fmt::format("{} recorded, {} came back; {} compared\n", device.recorded, device.recorded_back,
                                 device.compared);
    if (!device.Back()) {
      verdict.outcome = TestCase::Outcome::kSkipped;
      verdict.message = fmt::format("NOT BACK{}: no expectation of the scenario asks for this device", NotBackText(device));
    }
    cases.push_back(std::move(verdict));
  }
  if (report.strict && report.WarningCount() != 0) {
    TestCase strict{"warnings (--strict)", TestCase::Outcome::kFailure,
                    fmt::format("{} warning{} with --strict", report.WarningCount(), report.WarningCount() == 1 ? "" : "s"),
                    ""};
    for (const WarningRef& warning : summary.warnings) strict.detail += StepTag(warning.step) + " " + warning.text + "\n";
    cases.push_back(std::move(strict));
  }
  if (report.error) cases.push_back({"run", TestCase::Outcome::kError, *report.error, ""});
  if (!report.output_errors.empty()) {
    TestCase outputs{"outputs", TestCase::Outcome::kError, report.output_errors.front(), ""};
    // The message holds the first error only; the detail lists them all, the first included. Only
    // errors already in the report at the time of the call can appear.
    for (const std::string& error : report.output_errors) outputs.detail += error + "\n";
    cases.push_back(std::move(outputs));
  }
  return cases;
}

}  // namespace

std::string JunitSuite(const RunReport& report) {
  // The cases are built before any XML because the opening tag carries the totals. Each comparison
  // adds 0 or 1: three cases, one failed and one skipped, give tests 3, failures 1, errors 0,
  // skipped 1.
  const std::vector<TestCase> cases = Cases(report);
  size_t failures = 0;
  size_t errors = 0;
  size_t skipped = 0;
  for (const TestCase& c : cases) {
    failures += c.outcome == TestCase::Outcome::kFailure;
    errors += c.outcome == TestCase::Outcome::kError;
    skipped += c.outcome == TestCase::Outcome::kSkipped;
  }
  // Escaped once here and used as it stands for both the suite's name and each classname; passing
  // it through Xml again would escape its entities a second time.
  const std::string suite = Xml(report.file);
  std::string xml = fmt::format(
      "  <testsuite name=\"{}\" tests=\"{}\" failures=\"{}\" errors=\"{}\" skipped=\"{}\">\n"
      "    <properties>\n"
      "      <property name=\"image\" value=\"{}\"/>\n"
      "      <property name=\"exit_status\" value=\"{}\"/>\n"
      "    </properties>\n",
      suite, cases.size(), failures, errors, skipped,
      Xml(report.image_path.empty() ? ImageKindName(report.image) : report.image_path), report.ExitStatus());
  for (const TestCase& c : cases) {
    xml += fmt::format("    <testcase classname=\"{}\" name=\"{}\"", suite, Xml(c.name));
    const char* element = c.outcome == TestCase::Outcome::kFailure ? "failure"
                          : c.outcome == TestCase::Outcome::kError ? "error"
                          : c.outcome == TestCase::Outcome::kSkipped ? "skipped"
                                                                     : nullptr;
    // Only a passed case without detail can close at once; the others need a body.
    if (element == nullptr && c.detail.empty()) {
      xml += "/>\n";
      continue;
    }
    xml += ">\n";
    if (element != nullptr) {
      xml += fmt::format("      <{} message=\"{}\"", element, Xml(c.message));
      // A skip carries its message in the attribute alone, while a failure or an error repeats it
      // as the element's text.
      xml += c.outcome == TestCase::Outcome::kSkipped ? "/>\n" : fmt::format(">{}</{}>\n", Xml(c.message), element);
    }
    if (!c.detail.empty()) {
      // Each line escaped on its own, the line breaks kept.
      std::string text;
      size_t start = 0;
      // Xml would turn a line break into a visible \n, hence the split. For "a\nb\n" the passes
      // take "a" and "b", then start is 4, the size, and the loop ends without an extra empty
      // line. A last line without a break ends at the size.
      while (start < c.detail.size()) {
        size_t end = c.detail.find('\n', start);
        if (end == std::string::npos) end = c.detail.size();
        text += Xml(std::string_view(c.detail).substr(start, end - start)) + "\n";
        start = end + 1;
      }
      // Drops the break after the last line. The detail is not empty here, so the loop ran at
      // least once and there is a character to remove.
      text.pop_back();
      xml += "      <system-out>" + text + "</system-out>\n";
    }
    xml += "    </testcase>\n";
  }
  xml += "  </testsuite>\n";
  return xml;
}

// The suites are inserted unchanged and in the order given, so they must already be complete,
// escaped XML.
std::string JunitDocument(const std::vector<std::string>& suites) {
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites name=\"s3sim\">\n";
  for (const std::string& suite : suites) xml += suite;
  xml += "</testsuites>\n";
  return xml;
}

}  // namespace s3sim::tool
