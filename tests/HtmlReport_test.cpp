// SPDX-License-Identifier: BSD-2-Clause
// The HTML page of a run answers "which device did not come back, and why?" first: a card per device, the
// ones NOT BACK first with their lost registers and bits, a badge that is not green while a device is not
// back; the grid puts the rows that differ first; the set-up notes show; repeated steps are drawn once;
// the page fits a phone; and text from the run never shows an escaped line break.
#include <gtest/gtest.h>

#include <string>

#include "tools/report/HtmlReport.h"
#include "tools/run/ScenarioRunner.h"
#include "tools/scenario/ScenarioParser.h"

namespace s3sim::tool {
namespace {

std::string Page(const std::string& text) {
  RunOptions options;
  options.image = ImageKind::kHost;
  return HtmlReport(RunScenario(ParseScenario(text, "t.json"), options));
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// The bridge is set up so that the recording misses its Bridge Control and the upper byte of Command; its
// 0x40 does not take the value written (a set-up note); the controller comes back.
constexpr const char* kCycle = R"({"devices": [
    {"at": "01:00.0", "kind": "ahci", "registers": [{"offset": "0x24", "width": 32, "value": "0xFE000000"}]},
    {"at": "00:1c.0", "kind": "bridge", "registers": [{"offset": "0x04", "width": 16, "value": "0x0107"},
                                                       {"offset": "0x3E", "width": 16, "value": "0x0013"},
                                                       {"offset": "0x40", "width": 8, "value": "0x5A"}]}],
  "steps": [{"smi": "AHCI", "bridge": "00:1c.0", "controller": "01:00.0"}, "dxe-smm-ready-to-lock",
            "s3-suspend", "s3-resume", {"expect": {"back": "00:1c.0"}}]})";

TEST(HtmlReport, TheVerdictComesFirstWithACardPerDeviceNotBackFirst) {
  const std::string html = Page(kCycle);
  const size_t verdict = html.find("<section id=\"verdict\">");
  ASSERT_NE(verdict, std::string::npos);
  EXPECT_LT(verdict, html.find("<section id=\"timeline\">"));
  const size_t bridge = html.find("<div class=\"card notback\" id=\"verdict-00:1c.0\">");
  const size_t controller = html.find("<div class=\"card back\" id=\"verdict-01:00.0\">");
  ASSERT_NE(bridge, std::string::npos) << html.substr(verdict, 3000);
  ASSERT_NE(controller, std::string::npos);
  EXPECT_LT(bridge, controller) << "a device that is not back comes first, whatever its location";
  const std::string card = html.substr(bridge, controller - bridge);
  for (const char* text : {"NOT BACK", "against the suspend at [2]", "Bridge Control", "0x0013 → 0x0000",
                           "bit 4 VGA 16-bit Decode 1 → 0", "Command", "bit 8 SERR# Enable 1 → 0", "part recorded"}) {
    EXPECT_NE(card.find(text), std::string::npos) << text << "\n" << card;
  }
  EXPECT_NE(html.find("<p id=\"result\" class=\"result fail\">"), std::string::npos);
  // Without the expectation the run passes, but a device is not back: the badge is not the green one.
  std::string passing = kCycle;
  passing.erase(passing.find(R"(, {"expect")"), std::string(R"(, {"expect": {"back": "00:1c.0"}})").size());
  const std::string passed = Page(passing);
  EXPECT_NE(passed.find("<p id=\"result\" class=\"result notback\">result: every step ran and every expectation held "
                        "(exit 0) · 1 of 2 devices NOT BACK</p>"),
            std::string::npos);
}

TEST(HtmlReport, TheGridShowsTheRowsThatDifferFirstAndTheRestFolded) {
  const std::string html = Page(kCycle);
  const size_t grid = html.find("<table class=\"grid\" id=\"device-00:1c.0\">");
  ASSERT_NE(grid, std::string::npos);
  const size_t folded = html.find("<details class=\"rest\"", grid);
  ASSERT_NE(folded, std::string::npos);
  const std::string differing = html.substr(grid, folded - grid);
  EXPECT_EQ(Count(differing, "<td class=\"notback\""), 2u) << differing;
  EXPECT_EQ(Count(differing, "<td class=\"back\""), 0u) << differing;
  const std::string rest = html.substr(folded, html.find("</details>", folded) - folded);
  EXPECT_NE(rest.find("29 registers as before the suspend"), std::string::npos) << rest;
  EXPECT_NE(rest.find("Memory Base"), std::string::npos);
}

TEST(HtmlReport, TheSetUpNotesShow) {
  const std::string html = Page(kCycle);
  const size_t notes = html.find("<ul id=\"setup-notes\">");
  ASSERT_NE(notes, std::string::npos);
  EXPECT_NE(html.find("(0x40, 8-bit) written 0x5A reads back 0x00", notes), std::string::npos) << html.substr(notes, 400);
}

// A long run: 300 requests in a row are one marker and one column, numbered by their range.
TEST(HtmlReport, RepeatedStepsAreDrawnOnce) {
  std::string steps;
  for (int i = 0; i < 300; ++i) steps += R"({"smi": "AHCI", "bridge": "00:1c.0", "controller": "01:00.0"},)";
  const std::string html = Page(std::string(R"({"devices": [{"at": "00:1c.0", "kind": "bridge"},
      {"at": "01:00.0", "kind": "ahci"}], "steps": [)") + steps + R"("dxe-smm-ready-to-lock"]})");
  EXPECT_EQ(Count(html, "<a class=\"marker\""), 3u);  // the load, the 300 requests, the phase
  EXPECT_NE(html.find(">[0-299]</text>"), std::string::npos);
  EXPECT_NE(html.find(">AHCI x300</text>"), std::string::npos);
  EXPECT_LE(Count(html, "<g class=\"column\""), 3u);
  EXPECT_LT(html.find("<svg id=\"timeline-chart\" width=\""), html.find("<svg id=\"fill-chart\""));
  const size_t width = std::stoul(html.substr(html.find("<svg id=\"timeline-chart\" width=\"") + 32));
  EXPECT_LE(width, 1280u) << "the whole run fits a wide screen";
}

// A phone: the page sets its viewport, the grid stacks its cells, and no line break is shown as "\n".
TEST(HtmlReport, ThePageFitsAPhoneAndShowsNoEscapedLineBreak) {
  const std::string html = Page(kCycle);
  EXPECT_NE(html.find("<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"), std::string::npos);
  EXPECT_NE(html.find("@media (max-width: 640px)"), std::string::npos);
  EXPECT_NE(html.find("<td class=\"notback\" data-label=\"back\">"), std::string::npos);
  // The expectation's failure lists the registers one per line.
  EXPECT_NE(html.find("differ:<br>"), std::string::npos);
  EXPECT_EQ(html.find("\\n"), std::string::npos);
}

}  // namespace
}  // namespace s3sim::tool
