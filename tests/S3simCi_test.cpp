// SPDX-License-Identifier: BSD-2-Clause
// s3sim in a CI job: a JUnit report CI services read, with a case per expectation and per device verdict
// and a failure or error exactly when the run fails; several scenarios in one command, their outputs named
// from them, and the worst status as the command's.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "CliTestSupport.h"

namespace {

namespace fs = std::filesystem;
using namespace s3sim::testing::cli;

const std::string kExamples = S3SIM_EXAMPLES_DIR;

size_t Count(const std::string& text, const std::string& what) {
  size_t count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

// The document reads as XML to a parser that is not ours.
bool WellFormedXml(const fs::path& file) {
  const std::string command = "python3 -c 'import sys, xml.etree.ElementTree as E; E.parse(sys.argv[1])' '" +
                              file.string() + "' 2>&1";
  return std::system(command.c_str()) == 0;
}

TEST(S3simJunit, ACasePerExpectationAndPerDeviceVerdict) {
  const fs::path xml = Scratch("ci-verdicts.xml");
  ToolRun run = RunTool({"run", kExamples + "/ci-verdicts.json", "-q", "--junit", xml.string()});
  ASSERT_EQ(run.exit_status, 0) << run.err;
  const std::string text = ReadText(xml);
  EXPECT_TRUE(WellFormedXml(xml)) << text;
  EXPECT_EQ(text.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites name=\"s3sim\">\n", 0), 0u);
  // Six expectations (one "expect-status", five "expect" steps) and the two devices of the resume.
  EXPECT_NE(text.find("tests=\"8\" failures=\"0\" errors=\"0\" skipped=\"1\""), std::string::npos) << text;
  EXPECT_EQ(Count(text, "<testcase "), 8u);
  EXPECT_NE(text.find("name=\"[9] expect 01:00.0 back\"/>"), std::string::npos) << text;
  EXPECT_NE(text.find("name=\"device 01:00.0 ahci back after the last resume\""), std::string::npos);
  // The bridge misses registers no expectation asks for: shown, and failing nothing.
  EXPECT_NE(text.find("<skipped message=\"NOT BACK against the suspend at [4]: Command (0x04, 16-bit) 0x0107 -&gt; "
                      "0x0007 (bit 8 SERR# Enable 1 -&gt; 0, part recorded); Bridge Control (0x3E, 16-bit)"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("<property name=\"exit_status\" value=\"0\"/>"), std::string::npos);
}

// The report fails exactly when the run does: a failed expectation, a warning with --strict, a step that
// cannot run, a refused scenario; names from the file are escaped.
TEST(S3simJunit, AFailureOrAnErrorExactlyWhenTheRunFails) {
  const fs::path dir = FreshDir("junit");
  struct Case {
    const char* scenario;
    std::vector<std::string> flags;
    int exit_status;
    std::vector<std::string> present;
  };
  const Case cases[] = {
      {R"({"steps": [{"expect": {"records": 1}}, "end-of-dxe"]})", {}, 1,
       {"failures=\"1\" errors=\"0\"", "<failure message=\"expected 1 records, the table (none)"}},
      {R"({"steps": [{"smi": "AHCI", "bridge": "00:1c.0", "controller": "absent"}]})", {"--strict"}, 1,
       {"name=\"warnings (--strict)\"", "<failure message=\"1 warning with --strict\">",
        "[0] no device is at the bridge location 00:1c.0"}},
      {R"({"steps": [{"os-write": {"address": "0x20000000", "bytes": "00"}}]})", {}, 2,
       {"errors=\"1\"", "<testcase classname=\"", "name=\"run\">", "<error message=\""}},
      {R"({"steps": ["end-of-dxe"]})", {}, 0, {"tests=\"0\" failures=\"0\" errors=\"0\" skipped=\"0\""}},
  };
  const fs::path scenario = dir / "a&b <c>.json";
  const fs::path xml = dir / "out.xml";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scenario);
    WriteFile(scenario, std::string(c.scenario));
    std::vector<std::string> args = {"run", scenario.string(), "-q", "--junit", xml.string()};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    ToolRun run = RunTool(args);
    EXPECT_EQ(run.exit_status, c.exit_status) << run.out << run.err;
    const std::string text = ReadText(xml);
    EXPECT_TRUE(WellFormedXml(xml)) << text;
    EXPECT_NE(text.find("<testsuite name=\"" + dir.string() + "/a&amp;b &lt;c&gt;.json\""), std::string::npos) << text;
    EXPECT_NE(text.find("value=\"" + std::to_string(c.exit_status) + "\"/>"), std::string::npos);
    for (const std::string& part : c.present) EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
    EXPECT_EQ(c.exit_status == 0, Count(text, "<failure") + Count(text, "<error") == 0) << text;
  }
  // A scenario refused before the run writes nothing, the JUnit file included; among several, the
  // command's document shows it as an error.
  WriteFile(xml, std::string("the user's own file"));
  WriteFile(scenario, std::string(R"({"steps": [)"));
  EXPECT_EQ(RunTool({"run", scenario.string(), "--junit", xml.string()}).exit_status, 2);
  EXPECT_EQ(ReadText(xml), "the user's own file");
  ToolRun two = RunTool({"run", scenario.string(), kExamples + "/ahci-s3-cycle.json", "-q", "--junit", xml.string()});
  EXPECT_EQ(two.exit_status, 2);
  const std::string text = ReadText(xml);
  EXPECT_NE(text.find("tests=\"1\" failures=\"0\" errors=\"1\""), std::string::npos) << text;
  EXPECT_NE(text.find("not valid JSON"), std::string::npos) << text;
  EXPECT_TRUE(WellFormedXml(xml));
}

// Several scenarios in one command, two at a time: each trace whole and in order, a line per scenario and
// a total, the worst status; an output naming a directory gets a file per scenario named from it.
TEST(S3simSeveral, ScenariosRunTogetherWithOneLineEachAndTheWorstStatus) {
  const fs::path dir = FreshDir("several");
  const fs::path failing = dir / "failing.json";
  WriteFile(failing, std::string(R"({"steps": [{"expect": {"records": 1}}, "end-of-dxe"]})"));
  const fs::path refused = dir / "refused.json";
  WriteFile(refused, std::string("{"));
  fs::create_directories(dir / "reports");
  fs::create_directories(dir / "pages");
  const std::string passing = kExamples + "/ahci-s3-cycle.json";
  ToolRun run = RunTool({"run", passing, failing.string(), refused.string(), kExamples + "/ide-cycle.json",
                         "--jobs", "2", "--report", (dir / "reports").string(), "--html", (dir / "pages/").string(),
                         "--junit", (dir / "all.xml").string()});
  EXPECT_EQ(run.exit_status, 2) << run.out << run.err;
  const std::string summary = "\n4 scenarios:\n"
                              "  " + passing + ": every step ran and every expectation held (exit 0)\n"
                              "  " + failing.string() + ": 1 expectation failed (exit 1)\n"
                              "  " + refused.string() + ": refused: " + refused.string() +
                              ": not valid JSON: ";
  EXPECT_NE(run.out.find(summary), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("  " + kExamples + "/ide-cycle.json: every step ran and every expectation held (exit 0)\n"
                         "total: 2 passed, 1 failed, 1 stopped or refused (exit 2)\n"),
            std::string::npos)
      << run.out;
  // The traces in the order given, whatever order the runs ended in.
  const size_t first = run.out.find("s3sim run " + passing + "\n");
  const size_t second = run.out.find("s3sim run " + failing.string() + "\n");
  const size_t fourth = run.out.find("s3sim run " + kExamples + "/ide-cycle.json\n");
  EXPECT_TRUE(first < second && second < fourth && fourth < run.out.find("4 scenarios:")) << run.out;
  EXPECT_NE(run.err.find("s3sim run: " + refused.string() + ": not valid JSON"), std::string::npos) << run.err;

  EXPECT_EQ(Leftovers(dir / "reports", {}), (std::vector<std::string>{"ahci-s3-cycle.json", "failing.json", "ide-cycle.json"}));
  EXPECT_EQ(Leftovers(dir / "pages", {}), (std::vector<std::string>{"ahci-s3-cycle.html", "failing.html", "ide-cycle.html"}));
  EXPECT_EQ(nlohmann::json::parse(ReadText(dir / "reports" / "failing.json"))["result"]["exit_status"], 1);
  EXPECT_EQ(nlohmann::json::parse(ReadText(dir / "reports" / "ahci-s3-cycle.json"))["result"]["exit_status"], 0);
  const std::string xml = ReadText(dir / "all.xml");
  EXPECT_EQ(Count(xml, "<testsuite "), 4u) << xml;
  EXPECT_TRUE(WellFormedXml(dir / "all.xml"));

  // One scenario: an output naming a directory still gets the file named from the scenario.
  ToolRun one = RunTool({"run", passing, "-q", "--table-out", (dir / "reports").string()});
  EXPECT_EQ(one.exit_status, 0) << one.err;
  EXPECT_TRUE(fs::exists(dir / "reports" / "ahci-s3-cycle.bin"));
}

// What several scenarios cannot share is refused before any runs: a single output file, standard output
// for a per-scenario output, two scenarios whose outputs would have one name, standard input twice, and a
// number of jobs out of range.
TEST(S3simSeveral, OutputsTheScenariosCannotShareAreRefusedBeforeTheRun) {
  const fs::path dir = FreshDir("several-refused");
  fs::create_directories(dir / "a");
  fs::create_directories(dir / "b");
  fs::create_directories(dir / "out");
  const std::string example = kExamples + "/ahci-s3-cycle.json";
  fs::copy_file(example, dir / "a" / "x.json");
  fs::copy_file(example, dir / "b" / "x.json");
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{example, example, "--report", (dir / "r.json").string()}, "with several scenarios, --report names a directory"},
      {{example, example, "--html", "-"}, "--html -: with several scenarios, --html names a directory"},
      {{(dir / "a" / "x.json").string(), (dir / "b" / "x.json").string(), "--report", (dir / "out").string()},
       "name the same file"},
      {{"-", "-"}, "standard input (-) is given as a scenario more than once"},
      {{example, example, "--jobs", "0"}, "--jobs 0: give 1 to 256 scenarios at a time"},
  };
  for (const auto& [rest, message] : cases) {
    SCOPED_TRACE(message);
    std::vector<std::string> args = {"run"};
    args.insert(args.end(), rest.begin(), rest.end());
    ToolRun run = RunTool(args);
    EXPECT_EQ(run.exit_status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find(message), std::string::npos) << run.err;
    EXPECT_EQ(run.err.rfind("s3sim run: ", 0), 0u) << run.err;
  }
  EXPECT_TRUE(fs::is_empty(dir / "out"));
  EXPECT_FALSE(fs::exists(dir / "r.json"));
}

}  // namespace
