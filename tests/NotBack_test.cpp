// SPDX-License-Identifier: BSD-2-Clause
// Every register that did not come back after a resume is named, with its old and new value and the bits
// that changed, in every output of a run: the default trace (the resume's lines and its warning), the
// summary, the verbose restore report and the expectations' failures; registers a scenario sets are
// compared whether the model names them or not, a plain function byte by byte; and over several S3
// cycles each resume is judged against the first suspend too.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tools/report/RunReportJson.h"
#include "tools/report/TraceWriter.h"
#include "tools/run/ScenarioRunner.h"
#include "tools/scenario/ScenarioParser.h"

namespace s3sim::tool {
namespace {

struct Traced {
  RunReport report;
  std::string trace;
};

Traced RunTraced(const std::string& text, Verbosity verbosity = Verbosity::kNormal) {
  std::ostringstream out;
  TraceWriter writer(out, TraceOptions{verbosity, false});
  RunOptions options;
  options.image = ImageKind::kHost;
  Traced traced{RunScenario(ParseScenario(text, "t.json"), options, &writer), ""};
  traced.trace = out.str();
  return traced;
}

std::string Warnings(const RunReport& report) {
  std::string text;
  for (const StepReport& step : report.steps) {
    for (const std::string& warning : step.warnings) text += warning + "\n";
  }
  return text;
}

// The summary block of a trace: from "summary:" to the counts.
std::string SummaryOf(const std::string& trace) {
  const size_t at = trace.find("\nsummary:\n");
  return at == std::string::npos ? "" : trace.substr(at, trace.find("\ncounts:", at) - at);
}

// An AHCI controller whose Interrupt Disable and Interrupt Line the recording misses and whose base address
// the operating system moves after the request; a plain function with registers no model names, one past
// the first 256 bytes.
constexpr const char* kMachine = R"({"devices": [
    {"at": "00:1c.0", "kind": "bridge", "registers": [{"offset": "0x18", "width": 32, "value": "0x00010100"}]},
    {"at": "01:00.0", "kind": "ahci", "registers": [{"offset": "0x24", "width": 32, "value": "0xFE000000"},
                                                     {"offset": "0x04", "width": 16, "value": "0x0406"},
                                                     {"offset": "0x3C", "width": 8, "value": "0x0B"}]},
    {"at": "02:00.0", "kind": "plain", "registers": [{"offset": "0x10", "width": 32, "value": "0x12345678"},
                                                      {"offset": "0x204", "width": 16, "value": "0xBEEF"}]}],
  "steps": [{"smi": "AHCI", "bridge": "00:1c.0", "controller": "01:00.0"}, "dxe-smm-ready-to-lock",
            {"os-write": {"address": "0x60100024", "bytes": "000010FE"}},
            "s3-suspend", "s3-resume"]})";

TEST(NotBack, EveryRegisterNotBackIsNamedWithItsValuesInTheTraceTheWarningAndTheSummary) {
  const Traced run = RunTraced(kMachine);
  ASSERT_EQ(run.report.ExitStatus(), 0) << run.trace;
  const std::string warnings = Warnings(run.report);
  const std::string summary = SummaryOf(run.trace);
  const char* const named[] = {
      // A recorded register that came back with the value recorded, not the one before the suspend.
      "AHCI Base Address (0x24, 32-bit) 0xFE100000 -> 0xFE000000 (bits 31-4 base address 0xFE10000 -> 0xFE00000, "
      "recorded)",
      // The command byte is recorded, its upper byte is not.
      "Command (0x04, 16-bit) 0x0406 -> 0x0006 (bit 10 Interrupt Disable 1 -> 0, part recorded)",
      "Interrupt Line (0x3C, 8-bit) 0x0B -> 0xFF (not recorded)",
      // Set by the scenario, named by no model: compared all the same, in the first 256 bytes and past them.
      "0x10 (32-bit) 0x12345678 -> 0x00000000 (not recorded)",
      "0x204 (16-bit) 0xBEEF -> 0x0000 (not recorded)",
  };
  for (const char* text : named) {
    EXPECT_NE(warnings.find(text), std::string::npos) << text << "\n" << warnings;
    EXPECT_NE(summary.find(text), std::string::npos) << text << "\n" << summary;
  }
  EXPECT_NE(run.trace.find("      01:00.0 ahci: NOT BACK against the suspend at [3]: 2 of 3 recorded registers came "
                           "back; not back: Command, AHCI Base Address, Interrupt Line\n"),
            std::string::npos)
      << run.trace;
  EXPECT_NE(run.trace.find("      02:00.0 plain: NOT BACK against the suspend at [3]: 0 of 0 recorded registers came "
                           "back; not back: 0x10, 0x204\n"),
            std::string::npos)
      << run.trace;
  EXPECT_NE(run.trace.find("1 device back, 2 not back after the last resume"), std::string::npos) << run.trace;
}

// A plain function is compared in every byte: a byte no scenario set and no model names, written by the
// operating system before the suspend, is named (with the dword around it) when it does not come back.
TEST(NotBack, EveryByteOfAPlainFunctionIsCompared) {
  const Traced run = RunTraced(R"({"devices": [{"at": "02:00.0", "kind": "plain"}],
      "steps": [{"os-write": {"address": "0x60200081", "bytes": "5A"}}, "s3-suspend", "s3-resume"]})");
  ASSERT_EQ(run.report.ExitStatus(), 0) << run.trace;
  EXPECT_NE(Warnings(run.report).find("02:00.0 plain: NOT BACK against the suspend at [1]: no register of this "
                                      "function was replayed; 0x80 (32-bit) 0x00005A00 -> 0x00000000 (not recorded)\n"),
            std::string::npos)
      << run.trace;
  EXPECT_EQ(run.trace.find("Vendor ID"), std::string::npos) << run.trace;
}

// A controller whose configuration comes from a source: its bytes are compared whether the model names them
// or not. The MSI message address at 0x84, writable on the part and lost at power loss, is named; the
// hardwired bytes of the source come back.
TEST(NotBack, EveryByteOfAConfigurationSourceIsCompared) {
  std::vector<uint8_t> config(0x88, 0);
  const std::pair<size_t, uint8_t> bytes[] = {{0x00, 0x86}, {0x01, 0x80}, {0x02, 0x82}, {0x03, 0xA2}, {0x06, 0x10},
                                              {0x08, 0x01}, {0x09, 0x01}, {0x0A, 0x06}, {0x0B, 0x01}, {0x34, 0x80},
                                              {0x3C, 0xFF}, {0x80, 0x05}, {0x82, 0x01}, {0x85, 0x00}, {0x86, 0xE0},
                                              {0x87, 0xFE}};
  for (const auto& [offset, value] : bytes) config[offset] = value;
  std::string hex;
  for (uint8_t byte : config) hex += fmt::format("{}{:02x}", hex.empty() ? "" : " ", byte);
  const Traced run = RunTraced(R"({"devices": [{"at": "00:1f.2", "kind": "ahci", "config": ")" + hex + R"(",
      "registers": [{"offset": "0x84", "width": 32, "writable": "0xFFFFFFFC"}]}],
    "steps": ["s3-suspend", "s3-resume"]})");
  ASSERT_EQ(run.report.ExitStatus(), 0) << run.trace;
  const std::string warnings = Warnings(run.report);
  EXPECT_NE(warnings.find("00:1f.2 ahci: NOT BACK against the suspend at [0]: no register of this function was "
                          "replayed; 0x84 (32-bit) 0xFEE00000 -> 0x00000000 (not recorded)\n"),
            std::string::npos)
      << run.trace;
  EXPECT_EQ(warnings.find("0x80 (32-bit)"), std::string::npos) << "the capability header is hardwired\n" << warnings;
}

// No list is cut short: thirteen registers lost by a bridge nobody recorded are all named, in the warning,
// the summary, the verbose report and an expectation's failure.
TEST(NotBack, NoListIsCutShort) {
  const std::string text = R"({"devices": [{"at": "00:1c.0", "kind": "bridge", "registers": [
      {"offset": "0x04", "width": 16, "value": "0x0547"}, {"offset": "0x0C", "width": 8, "value": "0x10"},
      {"offset": "0x0D", "width": 8, "value": "0x20"}, {"offset": "0x18", "width": 32, "value": "0x20030200"},
      {"offset": "0x1C", "width": 16, "value": "0xF1F1"}, {"offset": "0x20", "width": 32, "value": "0xFE10FE00"},
      {"offset": "0x28", "width": 32, "value": "0x00000001"}, {"offset": "0x3C", "width": 8, "value": "0x0A"},
      {"offset": "0x3E", "width": 16, "value": "0x0013"}]}],
    "steps": ["s3-suspend", "s3-resume", {"expect": {"back": "00:1c.0"}}]})";
  for (Verbosity verbosity : {Verbosity::kNormal, Verbosity::kVerbose}) {
    const Traced run = RunTraced(text, verbosity);
    ASSERT_EQ(run.report.ExitStatus(), 1) << run.trace;
    EXPECT_EQ(run.trace.find(" more"), std::string::npos) << run.trace;
    const std::string failure = run.report.steps.back().failure.value_or("");
    const std::string warnings = Warnings(run.report);
    for (const char* name : {"Command", "Cache Line Size", "Primary Latency Timer", "Secondary Bus Number", "Subordinate Bus Number", "Secondary Latency Timer", "I/O Base",
                             "I/O Limit", "Memory Base", "Memory Limit", "Prefetchable Base Upper 32 Bits",
                             "Interrupt Line", "Bridge Control"}) {
      EXPECT_NE(failure.find(std::string("\n  ") + name + " (0x"), std::string::npos) << name << "\n" << run.trace;
      EXPECT_NE(warnings.find(std::string(name) + " (0x"), std::string::npos) << name << "\n" << warnings;
      EXPECT_NE(SummaryOf(run.trace).find(std::string(name) + " (0x"), std::string::npos) << name;
    }
  }
}

// Two S3 cycles: what the first resume lost is gone before the second suspend, so against the last suspend
// the bridge is back; against the first it is not, and the verdict says so and which baseline it used.
TEST(NotBack, ASecondResumeIsAlsoJudgedAgainstTheFirstSuspend) {
  const Traced run = RunTraced(R"({"devices": [
      {"at": "00:1c.0", "kind": "bridge", "registers": [{"offset": "0x3E", "width": 16, "value": "0x0013"}]},
      {"at": "01:00.0", "kind": "ahci", "registers": [{"offset": "0x24", "width": 32, "value": "0xFE000000"}]}],
    "steps": [{"smi": "AHCI", "bridge": "00:1c.0", "controller": "01:00.0"}, "dxe-smm-ready-to-lock",
              "s3-suspend", "s3-resume", "s3-suspend", "s3-resume", {"expect": {"back": "00:1c.0"}},
              {"expect": {"back": "01:00.0"}}]})");
  const char* const lines[] = {
      "      00:1c.0 bridge: back against the last suspend, at [4]: 6 of 6 recorded registers came back\n",
      "      00:1c.0 bridge: NOT BACK against the first suspend, at [2]: 6 of 6 recorded registers came back; not "
      "back: Bridge Control\n",
      "      01:00.0 ahci: back against the first suspend, at [2]: 3 of 3 recorded registers came back\n",
      "00:1c.0 bridge: NOT BACK against the first suspend, at [2]: Bridge Control (0x3E, 16-bit) 0x0013 -> 0x0000",
      "1 device back, 1 not back after the last resume",
  };
  for (const char* line : lines) EXPECT_NE(run.trace.find(line), std::string::npos) << line << "\n" << run.trace;
  const StepReport& bridge_back = run.report.steps[run.report.steps.size() - 2];
  EXPECT_NE(bridge_back.failure.value_or("").find("00:1c.0 bridge is NOT BACK against the first suspend, at "
                                                           "[2]: 1 of its 30 compared registers differ"),
            std::string::npos)
      << bridge_back.failure.value_or("");
  EXPECT_FALSE(run.report.steps.back().failure.has_value()) << *run.report.steps.back().failure;
  // The report carries both comparisons, and the result's verdict uses both.
  const auto json = RunReportJson(run.report);
  EXPECT_EQ(json["restore"]["baseline"]["suspend"], "last");
  EXPECT_EQ(json["restore_first"]["baseline"], nlohmann::ordered_json::parse(R"({"suspend": "first", "suspend_step": 2})"));
  EXPECT_EQ(json["restore"]["devices"][0]["back"], true);
  EXPECT_EQ(json["restore_first"]["devices"][0]["back"], false);
  EXPECT_EQ(json["result"]["devices"]["not_back"], 1);
  const auto& bridge = json["result"]["devices"]["list"][0];
  EXPECT_EQ(bridge["back"], false);
  ASSERT_EQ(bridge["not_back_first"].size(), 1u);
  EXPECT_EQ(bridge["not_back_first"][0]["name"], "Bridge Control");
}

}  // namespace
}  // namespace s3sim::tool
