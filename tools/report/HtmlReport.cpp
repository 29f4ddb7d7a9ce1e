// SPDX-License-Identifier: BSD-2-Clause
#include "tools/report/HtmlReport.h"

#include <algorithm>
#include <variant>

#include <fmt/format.h>

#include "tools/run/RecordText.h"
#include "tools/report/RunSummary.h"
#include "tools/run/ScenarioRunner.h"
#include "tools/scenario/StatusText.h"
#include "tools/scenario/TextEscape.h"

namespace s3sim::tool {
namespace {

// Turns a finished run's RunReport into one self-contained HTML page, with the style sheet inlined
// and the charts written as SVG text. HtmlReport drives it: it summarises the run, then appends
// the verdict cards, the timeline, the fill chart, the register grids, the warnings and the step
// blocks to one string, in page order. Both charts and the step list group equal neighbouring
// steps through Slots, so their numbering agrees. Timeline markers and warnings link to the step
// blocks by element id, so the ids must be spelled alike wherever they are built. Text from the
// run passes through HtmlText, mostly by way of Escape, EscapeLines or Arrows, before it joins the
// markup.
constexpr int kStepSpacing = 64;  // pixels between two steps, in the timeline and the fill chart alike
constexpr int kLeftMargin = 76;   // room for the fill chart's axis labels
// Table sizes are reported in pages; the fill chart multiplies by this after widening the page
// count to 64 bits, so the product is not computed in int.
constexpr int kPageBytes = 4096;

// Appended to the page by plain concatenation and not passed through fmt::format, so the CSS
// braces stand single. The class names must match those the functions below write. The step:target
// rule highlights the block a marker or warning link jumps to, and the 640px rules hide the grid's
// header row and print each cell's data-label instead.
constexpr const char* kStyle = R"(
body { font-family: system-ui, sans-serif; margin: 24px; color: #1d2330; background: #fff; }
h1 { font-size: 1.4em; margin: 0 0 4px; overflow-wrap: anywhere; } h2 { font-size: 1.15em; margin: 28px 0 8px; border-bottom: 1px solid #ccd; }
h3 { font-size: 1em; margin: 16px 0 4px; } code, td.mono, .mono { font-family: ui-monospace, monospace; }
.description { color: #445; max-width: 70em; } .meta { color: #556; }
.result { font-weight: bold; padding: 6px 10px; border-radius: 4px; display: inline-block; }
.result.ok { background: #e3f4e6; color: #17602a; } .result.fail { background: #fbe4e4; color: #9b1c1c; }
.result.notback { background: #fff1d6; color: #7a4b00; }
.cards { display: flex; flex-wrap: wrap; gap: 12px; }
.card { border-radius: 6px; padding: 8px 12px; flex: 1 1 24em; max-width: 52em; overflow-wrap: anywhere; }
.card.notback { background: #f9dcdc; border: 1px solid #e3a5a5; } .card.back { background: #dff3e3; border: 1px solid #a9d8b4; }
.card h3 { margin: 2px 0 6px; } .card ul { margin: 4px 0; padding-left: 20px; } .card li { margin: 4px 0; }
.bits { color: #5a2020; } details > summary { cursor: pointer; color: #445; margin: 4px 0; }
.scroll { overflow-x: auto; border: 1px solid #e2e4ea; border-radius: 4px; }
svg text { font-family: system-ui, sans-serif; font-size: 11px; fill: #1d2330; }
table { border-collapse: collapse; margin: 6px 0 12px; } th, td { border: 1px solid #d5d8e0; padding: 3px 8px; text-align: left; }
th { background: #f1f3f7; font-weight: 600; }
td.back { background: #dff3e3; color: #17602a; font-weight: 600; }
td.notback { background: #f9dcdc; color: #9b1c1c; font-weight: 600; }
td.rec-yes { background: #e6eefb; } td.rec-part { background: #fff1d6; } td.rec-no { color: #8a8f9c; }
.warning { color: #8a5a00; } .failed, .error { color: #9b1c1c; font-weight: 600; }
.step { border-left: 3px solid #c9cedb; padding: 2px 0 2px 12px; margin: 10px 0; }
.step:target { border-left-color: #2b6fd6; background: #f4f8ff; }
@media (max-width: 640px) {
  body { margin: 10px; }
  table.grid thead { display: none; }
  table.grid, table.grid tbody, table.grid tr, table.grid td { display: block; }
  table.grid tr { border: 1px solid #d5d8e0; margin: 6px 0; }
  table.grid td { border: none; padding: 2px 8px; }
  table.grid td[data-label]::before { content: attr(data-label) ": "; font-weight: 600; color: #556; }
  .card { flex-basis: 100%; }
}
.legend span { display: inline-block; margin-right: 14px; } .swatch { display: inline-block; width: 11px; height: 11px; border-radius: 2px; vertical-align: -1px; margin-right: 4px; }
)";

std::string Escape(std::string_view text) { return HtmlText(text); }

// Text that may hold line breaks (an expectation's failure lists one register a line): each line escaped,
// joined by `separator` ("<br>" in the page, "&#10;" in a tooltip).
std::string EscapeLines(std::string_view text, std::string_view separator = "<br>") {
  // Splitting happens on the raw text and the separator is added unescaped, because it is markup
  // itself. Empty text gives an empty string; a trailing line break leaves a trailing separator,
  // since the empty piece after it still goes round the loop once.
  std::string html;
  for (size_t start = 0;;) {
    const size_t end = text.find('\n', start);
    html += Escape(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return html;
    html += separator;
    start = end + 1;
  }
}

// Escaped text of the trace's wording, with its "->" drawn as an arrow.
std::string Arrows(std::string_view text) {
  // Escaping comes first, so the search looks for the five characters that the arrow's two have
  // become. Resuming one byte after a replacement is enough: the drawn arrow's remaining UTF-8
  // bytes cannot match a hyphen.
  std::string html = Escape(text);
  for (size_t at = html.find("-&gt;"); at != std::string::npos; at = html.find("-&gt;", at + 1)) {
    html.replace(at, 5, "→");
  }
  return html;
}

// The element id of a step's block, and so the target of every link to it. The implicit load step
// has no number of its own to show and gets a fixed id. The warnings list in HtmlReport builds the
// same two forms by hand, so a change here must be made there too.
std::string StepId(const StepReport& step) {
  return step.implicit ? std::string("step-load") : fmt::format("step-{}", step.index);
}

std::string StepNumber(const StepReport& step) { return step.implicit ? "[-]" : fmt::format("[{}]", step.index); }

// UEFI marks errors by the top bit of a 64-bit status: 0x8000000000000002 shifted right by 63
// gives 1, an error. Zero and the warning codes have that bit clear and count as no error.
bool IsError(uint64_t status) { return (status >> 63) != 0; }

// How the timeline draws a step: its class (colour) and a short label.
struct Marker {
  const char* css;    // fill colour
  std::string label;  // under the marker
  // Set only for S3 suspend and resume, which the timeline draws as a square and not a circle.
  bool square = false;
};

// These three colours override a kind's own colour to show an outcome or the sleep transition. The
// timeline's legend uses the same constants, so the key follows any change made here.
constexpr const char* kFailedColour = "#b3261e";
constexpr const char* kRefusedColour = "#d9822b";
constexpr const char* kSleepColour = "#6b3fb8";

// The kind's colour and label, as its description's marker style draws them (Scenario.h).
Marker MarkerOf(const StepReport& step) {
  // An error outranks the marker style: whatever the kind, the step is drawn in the failure colour
  // and labelled as an error. The marker keeps only a pointer to its colour, so the colours
  // Describe returns must outlive the local description.
  if (step.error) return {kFailedColour, "error", false};
  const StepKindInfo kind = Describe(step.kind);
  switch (kind.marker) {
    case MarkerStyle::kPlain:
      return {kind.colour, kind.name, false};
    case MarkerStyle::kExpectation: {
      // A title that begins with the kind's name and a space loses that prefix, as the tick or
      // cross already says it is an expectation. What remains is shortened when it is over 18
      // bytes: the first 17 are kept and an ellipsis added, so slanted labels stay short. The full
      // title is still in the tooltip.
      const std::string prefix = std::string(kind.name) + " ";
      std::string label = step.title.rfind(prefix, 0) == 0 ? step.title.substr(prefix.size()) : step.title;
      if (label.size() > 18) label = label.substr(0, 17) + "…";
      return {step.failure ? kFailedColour : kind.colour, (step.failure ? "✗ " : "✓ ") + label, false};
    }
    case MarkerStyle::kPhase: {
      // The action may hold something other than a PhaseStep; the step's title then serves as the
      // label and the marker keeps the kind's colour and round shape.
      const auto* phase = std::get_if<PhaseStep>(&step.action);
      std::string name = phase ? PhaseEventName(phase->event) : step.title;
      bool s3 = phase && (phase->event == PhaseEvent::kS3Suspend || phase->event == PhaseEvent::kS3Resume);
      return {s3 ? kSleepColour : kind.colour, name, s3};
    }
    case MarkerStyle::kRequest: {
      // One guard call that returned an error is enough to mark the request as refused. An error
      // status of the request itself or a recorded failure takes precedence, so the refusal colour
      // appears only when the request did not itself report an error.
      bool refused = false;
      for (const GuardCall& call : step.guard_calls) refused = refused || IsError(call.status);
      std::string label = kind.name;
      if (const auto* smi = std::get_if<SmiStep>(&step.action)) label = CommandWordText(smi->signature);
      const bool failed = (step.status && IsError(*step.status)) || step.failure;
      return {failed ? kFailedColour : refused ? kRefusedColour : kind.colour, label, false};
    }
  }
  // Each case above returns, so this is reached only for a marker value outside those listed; it
  // draws the step plainly.
  return {kind.colour, kind.name, false};
}

// The stretch of the platform's life a step leaves it in, for the band under the timeline.
const char* EraAfter(const StepReport& step, const char* era) {
  // Only a phase step that ran without error can change the era. Otherwise the caller's own
  // pointer is returned, which is how Timeline recognises that nothing changed.
  const auto* phase = std::get_if<PhaseStep>(&step.action);
  if (!phase || step.error) return era;
  switch (phase->event) {
    case PhaseEvent::kDxeSmmReadyToLock:
    case PhaseEvent::kSmmReadyToLock:
      return "locked";
    case PhaseEvent::kExitBootServices:
    case PhaseEvent::kLegacyBoot:
      return "OS runtime";
    case PhaseEvent::kS3Suspend:
      return "asleep (S3)";
    case PhaseEvent::kS3Resume:
      return "resumed";
    default:
      return era;
  }
}

const char* EraColour(std::string_view era) {
  // Matched by text, so these names must stay equal to the ones EraAfter returns and to Timeline's
  // starting era. The last colour serves the resumed era and any name not listed.
  if (era == "boot time") return "#eef2fb";
  if (era == "locked") return "#f3eefb";
  if (era == "OS runtime") return "#eef7f0";
  if (era == "asleep (S3)") return "#e9e3f5";
  return "#fbf4e8";
}

// Steps drawn as one: a run of the same step with the same outcome (300 requests in a row) takes one slot of
// the timeline and of the fill chart, numbered by its range.
struct Slot {
  // Both ends are inclusive indexes into the report's steps, not the step numbers shown to the
  // user, so a slot holds at least one step: first 3 and last 5 make a count of 3.
  size_t first = 0;
  size_t last = 0;
  size_t count() const { return last - first + 1; }
};

// Decides whether two neighbouring steps may share a slot. A failed or erroneous step never
// matches, even another like it, so each keeps its own marker. The colours are compared as text
// through string_view, not as pointers; this also keeps a request the guard refused apart from one
// answered with the same status.
bool SameStep(const StepReport& a, const StepReport& b) {
  return a.kind == b.kind && a.title == b.title && a.status == b.status && a.expected_status == b.expected_status &&
         !a.failure && !b.failure && !a.error && !b.error && std::string_view(MarkerOf(a).css) == MarkerOf(b).css;
}

// Walks the steps once, either stretching the last slot or opening a new one. The slots therefore
// cover every step exactly once, in order and without gaps, and only neighbours are merged: the
// same step repeated after a different one starts a new slot.
std::vector<Slot> Slots(const RunReport& report) {
  std::vector<Slot> slots;
  for (size_t i = 0; i < report.steps.size(); ++i) {
    if (!slots.empty() && SameStep(report.steps[slots.back().last], report.steps[i])) {
      slots.back().last = i;
    } else {
      slots.push_back({i, i});
    }
  }
  return slots;
}

// A lone step shows its own number, which for the implicit load is a dash; a run shows the numbers
// of its first and last steps, such as [3-302].
std::string SlotNumber(const RunReport& report, const Slot& slot) {
  if (slot.count() == 1) return StepNumber(report.steps[slot.first]);
  return fmt::format("[{}-{}]", report.steps[slot.first].index, report.steps[slot.last].index);
}

std::string Times(const Slot& slot) { return slot.count() == 1 ? "" : fmt::format(" x{}", slot.count()); }

// The horizontal centre of slot i, shared by both charts so that their columns line up. Slot 0
// lies at 76 + 32 = 108, slot 1 at 172.
int StepX(size_t i) { return kLeftMargin + kStepSpacing / 2 + static_cast<int>(i) * kStepSpacing; }
// Room on the right for the last step's slanted label and a move's note.
int ChartWidth(size_t steps) { return kLeftMargin + static_cast<int>(std::max<size_t>(steps, 1)) * kStepSpacing + 120; }

std::string Timeline(const RunReport& report) {
  // The drawing order matters, since SVG paints later elements over earlier ones: first the era
  // bands, then the line, then the markers with their numbers and labels.
  const std::vector<Slot> slots = Slots(report);
  const size_t n = slots.size();
  const int width = ChartWidth(n);
  constexpr int kLine = 58;
  std::string svg = fmt::format(
      "<svg id=\"timeline-chart\" width=\"{0}\" height=\"170\" viewBox=\"0 0 {0} 170\" "
      "role=\"img\" aria-label=\"timeline of the steps\">\n",
      width);
  // Bands: boot time, locked, OS runtime, asleep, resumed.
  const char* era = "boot time";
  // First slot not yet covered by a band. The lambda below takes inclusive slot indexes and widens
  // them by half a spacing on each side, so neighbouring bands touch: slots 0 to 2 run from x 76
  // to 268.
  size_t band_start = 0;
  auto band = [&](size_t first, size_t last, const char* name) {
    const int x0 = StepX(first) - kStepSpacing / 2;
    const int x1 = StepX(last) + kStepSpacing / 2;
    svg += fmt::format("<rect class=\"era\" x=\"{}\" y=\"8\" width=\"{}\" height=\"72\" fill=\"{}\"/>"
                       "<text x=\"{}\" y=\"20\" fill=\"#556\">{}</text>\n",
                       x0, x1 - x0, EraColour(name), x0 + 4, Escape(name));
  };
  for (size_t i = 0; i < n; ++i) {
    // The era is taken after the slot's last step. A step that changes it still belongs to the
    // band it ends, so the new band starts at the next slot. The comparison is between pointers,
    // which works because EraAfter hands back the pointer it was given when the era stays the
    // same.
    const char* next = EraAfter(report.steps[slots[i].last], era);
    if (next != era) {
      band(band_start, i, era);
      era = next;
      band_start = i + 1;
    }
  }
  // Closes the era still open at the end. If the last slot itself changed the era, band_start
  // equals n and no slot is left to paint; the same test skips a run without steps.
  if (band_start < n) band(band_start, n - 1, era);
  svg += fmt::format("<line x1=\"{}\" y1=\"{}\" x2=\"{}\" y2=\"{}\" stroke=\"#9aa0ae\" stroke-width=\"2\"/>\n",
                     StepX(0) - 20, kLine, StepX(n == 0 ? 0 : n - 1) + 20, kLine);
  for (size_t i = 0; i < n; ++i) {
    // The slot's first step stands for all of them: SameStep has made sure that title, status and
    // colour agree. It is also the step whose block is not folded away in the step list, so the
    // link lands on visible text.
    const StepReport& step = report.steps[slots[i].first];
    const Marker marker = MarkerOf(step);
    const int x = StepX(i);
    // The tooltip is put together as raw text and escaped once, as a whole, when it is written.
    // Line breaks inside a failure or error become character references there, so they survive in
    // the title element.
    std::string tip = SlotNumber(report, slots[i]) + " " + step.title + Times(slots[i]);
    if (step.status) tip += " -> " + FormatStatus(*step.status);
    if (step.failure) tip += " FAILED: " + *step.failure;
    if (step.error) tip += " ERROR: " + *step.error;
    svg += fmt::format("<a class=\"marker\" href=\"#{}\"><title>{}</title>", StepId(step), EscapeLines(tip, "&#10;"));
    if (marker.square) {
      svg += fmt::format("<rect x=\"{}\" y=\"{}\" width=\"18\" height=\"18\" fill=\"{}\"/>", x - 9, kLine - 9, marker.css);
    } else {
      svg += fmt::format("<circle cx=\"{}\" cy=\"{}\" r=\"9\" fill=\"{}\"/>", x, kLine, marker.css);
    }
    svg += fmt::format("<text x=\"{}\" y=\"{}\" text-anchor=\"middle\" fill=\"#556\">{}</text>", x, kLine - 16,
                       Escape(SlotNumber(report, slots[i])));
    svg += fmt::format("<text x=\"{0}\" y=\"{1}\" transform=\"rotate(35 {0} {1})\">{2}</text></a>\n", x - 4, kLine + 24,
                       Escape(marker.label + Times(slots[i])));
  }
  svg += "</svg>\n";
  return svg;
}

// Both strings go into the markup as they are, so callers must pass text that needs no escaping.
// The pointers are read only during the call.
std::string Legend(std::initializer_list<std::pair<const char*, const char*>> items) {
  std::string html = "<p class=\"legend\">";
  for (const auto& [colour, text] : items) {
    html += fmt::format("<span><span class=\"swatch\" style=\"background:{}\"></span>{}</span>", colour, text);
  }
  return html + "</p>\n";
}

// Whole multiples of 1024 print without a fraction and the rest with one decimal: 4096 gives 4
// KiB, 1536 gives 1.5 KiB.
std::string KiB(uint64_t bytes) {
  return bytes % 1024 == 0 ? fmt::format("{} KiB", bytes / 1024) : fmt::format("{:.1f} KiB", bytes / 1024.0);
}

// Per slot a column: the allocation after its last step (open pages below, the reserve on top) and the bytes
// used.
std::string FillChart(const RunReport& report) {
  const std::vector<Slot> slots = Slots(report);
  const size_t n = slots.size();
  // The scale covers the largest allocation or use seen after any step, including steps in the
  // middle of a slot that get no column of their own. If it stays zero there is nothing to scale
  // by, and returning early keeps the division in the y lambda from dividing by zero.
  uint64_t top = 0;
  for (const StepReport& step : report.steps) {
    if (step.fill) top = std::max<uint64_t>({top, uint64_t{step.fill->pages} * kPageBytes, step.fill->used});
  }
  if (top == 0) return "<p id=\"fill-chart\" class=\"meta\">No boot-script table existed during the run.</p>\n";
  // Adds about a sixth as headroom above the tallest column, where the move notes and the vertical
  // byte counts need space.
  top += top / 6;
  constexpr int kTop = 34;
  constexpr int kHeight = 190;
  const int width = ChartWidth(n);
  // Maps bytes to a pixel row, with zero at the bottom, since SVG's y grows downwards. The product
  // is formed before the integer division to keep precision. With a largest allocation of 4096
  // bytes, top becomes 4778, so y(0) is 224, y(4096) is 62 and y(top) is 34.
  auto y = [&](uint64_t bytes) { return kTop + kHeight - static_cast<int>(bytes * kHeight / top); };
  std::string svg = fmt::format(
      "<svg id=\"fill-chart\" width=\"{0}\" height=\"{1}\" viewBox=\"0 0 {0} {1}\" "
      "role=\"img\" aria-label=\"table fill over the run\">\n",
      width, kTop + kHeight + 46);
  for (uint64_t tick : {uint64_t{0}, top / 2, top}) {
    svg += fmt::format("<line x1=\"{0}\" y1=\"{1}\" x2=\"{2}\" y2=\"{1}\" stroke=\"#e2e4ea\"/>"
                       "<text x=\"{3}\" y=\"{4}\" text-anchor=\"end\">{5}</text>\n",
                       kLeftMargin - 4, y(tick), width - 8, kLeftMargin - 8, y(tick) + 4, KiB(tick));
  }
  // The fill of the preceding column, used to write the byte count only where it changes. It
  // points into the report, which outlives the loop.
  const TableFill* previous = nullptr;
  for (size_t i = 0; i < n; ++i) {
    const StepReport& step = report.steps[slots[i].last];
    const int x = StepX(i);
    const std::string number = SlotNumber(report, slots[i]);
    svg += fmt::format("<text x=\"{}\" y=\"{}\" text-anchor=\"middle\" fill=\"#556\">{}</text>\n", x,
                       kTop + kHeight + 16, Escape(number));
    // Without a table after the slot there is no column, only the number on the axis. Clearing the
    // previous fill makes the next column write its byte count again, even if it equals the one
    // before the gap.
    if (!step.fill) {
      previous = nullptr;
      continue;
    }
    const TableFill& fill = *step.fill;
    const uint64_t allocation = uint64_t{fill.pages} * kPageBytes;
    // Capped at the allocation, because the values are unsigned: for a table smaller than the
    // reserve, allocation - reserve would otherwise wrap round to a huge number. Such a table is
    // drawn as all reserve.
    const uint64_t reserve = std::min<uint64_t>(allocation, uint64_t{kTableReservePages} * kPageBytes);
    const std::string tip = fmt::format("{} {}: {} bytes used of {} ({} pages at 0x{:X}, {} pages kept for records after the lock)",
                                        number, step.title + Times(slots[i]), fill.used, allocation, fill.pages, fill.base,
                                        kTableReservePages);
    svg += fmt::format("<g class=\"column\"><title>{}</title>", Escape(tip));
    // Open pages rise from the baseline and the reserve sits on top of them. Both heights are
    // differences of rounded y values, not rounded heights, so the two boxes meet without a gap or
    // an overlap.
    svg += fmt::format("<rect x=\"{}\" y=\"{}\" width=\"36\" height=\"{}\" fill=\"#e6eaf2\" stroke=\"#b8bfcc\"/>", x - 18,
                       y(allocation - reserve), y(0) - y(allocation - reserve));
    svg += fmt::format("<rect x=\"{}\" y=\"{}\" width=\"36\" height=\"{}\" fill=\"#fbe7c6\" stroke=\"#d9b27a\"/>", x - 18,
                       y(allocation), y(allocation - reserve) - y(allocation));
    // The bar is at least 2 pixels high, so that a nearly empty table still shows. When y(used)
    // rounds to the baseline at 224, the bar starts at 222 with height 2 and still ends on the
    // baseline.
    svg += fmt::format("<rect x=\"{}\" y=\"{}\" width=\"24\" height=\"{}\" fill=\"#2b6fd6\"/>", x - 12,
                       std::min(y(fill.used), y(0) - 2), std::max(2, y(0) - y(fill.used)));
    // The bytes used, written where they changed: against a 14-page allocation a boot-time table is thin.
    if (previous == nullptr || previous->used != fill.used) {
      svg += fmt::format("<text class=\"used\" x=\"{0}\" y=\"{1}\" transform=\"rotate(-90 {0} {1})\" fill=\"#1a4fa3\">{2} B</text>",
                         x + 4, std::min(y(fill.used), y(0) - 2) - 4, fill.used);
    }
    svg += "</g>\n";
    previous = &fill;
    // The slot's moves: the last one drawn, how many there were said.
    const TableMove* last_move = nullptr;
    // Unlike the fill, which comes from the slot's last step, moves are looked for in each step of
    // the slot, so that one in the middle of a long run is not lost.
    size_t moves = 0;
    for (size_t m = slots[i].first; m <= slots[i].last; ++m) {
      if (report.steps[m].move) {
        last_move = &*report.steps[m].move;
        ++moves;
      }
    }
    if (last_move != nullptr) {
      const TableMove& move = *last_move;
      // An origin of zero means that the table did not exist before, so the note says it was
      // created and leaves out the old address and page count.
      std::string what = move.from == 0
                                   ? fmt::format("created at 0x{:X}, {} pages", move.to, move.pages_after)
                                   : fmt::format("moved 0x{:X} → 0x{:X}, {} → {} pages", move.from, move.to,
                                                 move.pages_before, move.pages_after);
      if (moves > 1) what = fmt::format("{} moves, the last {}", moves, what);
      svg += fmt::format("<g class=\"move\"><line x1=\"{0}\" y1=\"{1}\" x2=\"{0}\" y2=\"{2}\" stroke=\"#6b3fb8\" "
                         "stroke-dasharray=\"4 3\"/><text x=\"{3}\" y=\"{4}\" fill=\"#6b3fb8\">{5}</text></g>\n",
                         x, kTop - 6, y(allocation), x + 4, kTop - 10, Escape(what));
    }
  }
  svg += "</svg>\n";
  return svg;
}

// "<b>Command</b> (0x04, 16-bit) 0x0107 → 0x0007": a register's name, place and values.
std::string RegisterHtml(const RegisterComparison& reg) {
  // Relies on RegisterChangeText beginning with the register's name: that many bytes are cut off
  // so the name can be set in bold. The name is measured before escaping, as the text it is cut
  // from is also unescaped.
  return "<b>" + Escape(reg.name) + "</b>" + Arrows(RegisterChangeText(reg).substr(reg.name.size()));
}

// One card per device, those not back first: each register not back, with its values, whether it was
// recorded and the bits that changed, under the baseline that found it.
std::string VerdictCards(const RunSummary& summary) {
  std::string html = "<section id=\"verdict\">\n<h2>Did the devices come back?</h2>\n";
  if (summary.devices.empty()) return html + "<p class=\"meta\" id=\"verdict-none\">No resume ran: there is nothing to compare.</p>\n</section>\n";
  // Pointers are sorted in place of the summaries, which stay untouched in the const summary. The
  // partition is stable, so within the lost and the returned group the devices keep the summary's
  // order.
  std::vector<const DeviceSummary*> order;
  for (const DeviceSummary& device : summary.devices) order.push_back(&device);
  std::stable_partition(order.begin(), order.end(), [](const DeviceSummary* d) { return !d->Back(); });
  html += "<div class=\"cards\">\n";
  // Builds the list of lost registers for either baseline. The line of changed bits is left out
  // when no bits are named.
  auto list = [](const std::vector<RegisterVerdict>& lost) {
    std::string items = "<ul>\n";
    for (const RegisterVerdict& verdict : lost) {
      items += "<li>" + RegisterHtml(verdict.reg) + " · " + RecordingText(verdict.recorded);
      if (!verdict.changed.empty()) items += "<br><span class=\"bits\">" + Arrows(ChangedBitsText(verdict.changed)) + "</span>";
      items += "</li>\n";
    }
    return items + "</ul>\n";
  };
  for (const DeviceSummary* device : order) {
    const std::string at = device->at.ToString();
    html += fmt::format("<div class=\"card {}\" id=\"verdict-{}\">\n<h3>{} {}: {}</h3>\n", device->Back() ? "back" : "notback",
                        Escape(at), Escape(at), PciDeviceKindName(device->kind), device->Back() ? "back" : "NOT BACK");
    // Names the suspend that the main comparison was made against. A device may also have been
    // compared with the first suspend; that baseline is then named in the sentence for a returned
    // device, or heads a second list below.
    const std::string last = BaselineText(device->suspend_step, device->baseline);
    if (device->Back()) {
      html += fmt::format("<p>{} registers compared, every one as before the suspend ({}{}); {} of {} recorded registers "
                          "came back</p>\n",
                          device->compared, Escape(last),
                          device->first_suspend_step
                              ? " and " + Escape(BaselineText(*device->first_suspend_step, Baseline::kFirst))
                              : "",
                          device->recorded_back, device->recorded);
    }
    // The two lists are independent: a device can fail against one baseline only. The words
    // "besides those" appear only if the first list was printed as well.
    if (!device->not_back.empty()) html += "<p>" + Escape(last) + ":</p>\n" + list(device->not_back);
    if (!device->not_back_first.empty()) {
      html += "<p>" + Escape(BaselineText(device->first_suspend_step.value_or(0), Baseline::kFirst)) +
              (device->not_back.empty() ? "" : ", besides those") + ":</p>\n" + list(device->not_back_first);
    }
    html += "</div>\n";
  }
  return html + "</div>\n</section>\n";
}

// One row of a device's grid; each cell says what it is, for the narrow layout that stacks them.
std::string GridRow(const RegisterVerdict& verdict) {
  // The cells must stay in the order of kGridHead, and their data-label texts repeat its headings,
  // since the narrow layout hides the header. Values are padded to two hex digits per byte: a
  // register 2 bytes wide shows 16-bit and a value of 7 as 0x0007. Each padding width is an
  // argument of its own, straight after the value it pads.
  const RegisterComparison& reg = verdict.reg;
  const std::string rec = verdict.recorded == Recording::kWhole  ? "rec-yes"
                          : verdict.recorded == Recording::kPart ? "rec-part"
                                                                 : "rec-no";
  std::string name = Escape(reg.name);
  if (verdict.set) name += " <span class=\"meta\">(set)</span>";
  if (!verdict.changed.empty()) name += "<br><span class=\"bits\">" + Arrows(ChangedBitsText(verdict.changed)) + "</span>";
  return fmt::format(
      "<tr><td data-label=\"register\">{}</td><td class=\"mono\" data-label=\"offset\">0x{:02X}</td>"
      "<td data-label=\"width\">{}-bit</td><td class=\"mono\" data-label=\"before suspend\">0x{:0{}X}</td>"
      "<td class=\"mono\" data-label=\"after the resume\">0x{:0{}X}</td><td class=\"{}\" data-label=\"recorded\">{}</td>"
      "<td class=\"{}\" data-label=\"back\">{}</td></tr>\n",
      name, reg.offset, reg.width * 8, reg.before, reg.width * 2, reg.after, reg.width * 2, rec,
      verdict.recorded == Recording::kNone ? "—" : verdict.recorded == Recording::kPart ? "part" : "recorded",
      reg.restored() ? "back" : "notback", reg.restored() ? "back" : "NOT BACK");
}

constexpr const char* kGridHead =
    "<thead><tr><th>register</th><th>offset</th><th>width</th><th>before suspend</th><th>after the resume</th>"
    "<th>recorded</th><th>back</th></tr></thead>\n";

// One device's grid: the registers that differ first; every other register compared behind a fold.
std::string DeviceGrid(const DeviceRestoreReport& device, const std::string& baseline, const std::string& id_prefix) {
  // Kept in a local for the whole function, as both lists below hold pointers into it. Each
  // register goes into exactly one list, so their sizes add up to the number compared.
  const std::vector<RegisterVerdict> registers = device.Registers();
  std::vector<const RegisterVerdict*> lost;
  std::vector<const RegisterVerdict*> back;
  for (const RegisterVerdict& verdict : registers) (verdict.reg.restored() ? back : lost).push_back(&verdict);
  // The prefix keeps ids unique when the same device gets two grids, one for each baseline.
  const std::string id = id_prefix + device.location.ToString();
  std::string html = fmt::format(
      "<h3 id=\"{}-title\">{} {}: {} {}: {} of {} compared registers not back; {} of {} recorded registers came back</h3>\n",
      Escape(id), Escape(device.location.ToString()), PciDeviceKindName(device.kind), lost.empty() ? "back" : "NOT BACK",
      Escape(baseline), lost.size(), registers.size(), device.RecordedRestored(), device.recorded.size());
  html += fmt::format("<div class=\"scroll\">\n<table class=\"grid\" id=\"{}\">\n{}<tbody>\n", Escape(id), kGridHead);
  for (const RegisterVerdict* verdict : lost) html += GridRow(*verdict);
  // Fills the otherwise empty table with a single row; its colspan must equal the number of
  // columns in kGridHead.
  if (lost.empty()) html += "<tr><td colspan=\"7\">every register compared came back</td></tr>\n";
  html += "</tbody></table>\n</div>\n";
  std::string summary = fmt::format("{} registers as before the suspend", back.size());
  if (device.rest_back != 0) summary += fmt::format(" (and {} other pieces of its configuration space, all back)", device.rest_back);
  html += fmt::format("<details class=\"rest\"><summary>{}</summary>\n<div class=\"scroll\">\n<table class=\"grid\">\n{}<tbody>\n",
                      summary, kGridHead);
  for (const RegisterVerdict* verdict : back) html += GridRow(*verdict);
  return html + "</tbody></table>\n</div>\n</details>\n";
}

// Shared by the records a step added and those a resume replayed, so both tables read alike. An
// empty list would leave a table with headings only, so the callers test for that first.
std::string RecordRows(const std::vector<BootScriptRecord>& records) {
  std::string html = "<div class=\"scroll\"><table class=\"records\"><tr><th>offset</th><th>opcode</th><th>width</th><th>address</th>"
                     "<th>target</th><th>data</th></tr>\n";
  for (const BootScriptRecord& record : records) {
    html += fmt::format("<tr><td class=\"mono\">+0x{:04X}</td><td>{}</td><td>{}</td><td class=\"mono\">0x{:08X}</td>"
                        "<td>{}</td><td class=\"mono\">{}</td></tr>\n",
                        record.offset, Escape(OpcodeName(record.opcode)), Escape(WidthName(record.width)),
                        record.address, Escape(AddressMeaning(record)), Escape(DataText(record)));
  }
  return html + "</table></div>\n";
}

std::string StepBlock(const StepReport& step) {
  // The id here is what timeline markers and warnings link to, so each step must be written
  // exactly once per page.
  std::string html = fmt::format("<div class=\"step\" id=\"{}\">\n<h3>{} {}", StepId(step), Escape(StepNumber(step)),
                                 Escape(step.title));
  // A step with a status shows it even if it is an expectation. The word "held" is used only for
  // an expectation without a status that neither failed nor ended in an error; those outcomes get
  // lines of their own at the end of the block.
  if (step.status) {
    html += fmt::format(" → <span class=\"{}\">{}</span>", IsError(*step.status) ? "failed" : "", Escape(FormatStatus(*step.status)));
  } else if (IsExpectation(step.kind) && !step.failure && !step.error) {
    html += " → held";
  }
  html += "</h3>\n";
  if (!step.records_added.empty()) {
    html += fmt::format("<p>{} record{} added</p>\n", step.records_added.size(), step.records_added.size() == 1 ? "" : "s");
    html += RecordRows(step.records_added);
  }
  if (step.move) {
    html += step.move->from == 0
                ? fmt::format("<p>table created at 0x{:X}: {} pages ({} kept for records after the lock)</p>\n",
                              step.move->to, step.move->pages_after, kTableReservePages)
                : fmt::format("<p>table grew: moved from 0x{:X} to 0x{:X}, {} → {} pages</p>\n", step.move->from,
                              step.move->to, step.move->pages_before, step.move->pages_after);
  }
  for (const LockBoxChange& change : step.lockbox_changes) {
    // A LockBox without a known name is shown by its GUID.
    const std::string name = LockBoxName(change.lockbox.guid).empty() ? GuidText(change.lockbox.guid)
                                                                      : LockBoxName(change.lockbox.guid);
    html += change.kind == LockBoxChange::Kind::kSaved
                ? fmt::format("<p>LockBox saved: {} (0x{:X} bytes from 0x{:X}, attributes {})</p>\n", Escape(name),
                              change.lockbox.length, change.lockbox.buffer, Escape(AttributesText(change.lockbox.attributes)))
                : fmt::format("<p>LockBox changed: {} ({} byte{} of the copy changed)</p>\n", Escape(name),
                              change.changed_bytes, change.changed_bytes == 1 ? "" : "s");
  }
  // The counts and replayed records are printed even if the resume stopped with an error, so the
  // reader sees how far it got before the error line.
  if (step.resume) {
    const ResumeReport& resume = *step.resume;
    html += fmt::format("<p>resume: {} LockBox records restored in place; {} records replayed from the table at 0x{:X}"
                        "</p>\n",
                        resume.restored.size(), resume.replayed.size(), resume.table_base);
    if (!resume.replayed.empty()) html += "<details><summary>replayed records</summary>\n" + RecordRows(resume.replayed.Records()) + "</details>\n";
    if (resume.error) html += "<p class=\"error\">the resume stopped: " + Escape(*resume.error) + "</p>\n";
  }
  for (const std::string& note : step.notes) html += "<p class=\"meta\">note: " + EscapeLines(note) + "</p>\n";
  for (const std::string& warning : step.warnings) html += "<p class=\"warning\">warning: " + EscapeLines(warning) + "</p>\n";
  if (step.failure) html += "<p class=\"failed\">FAILED: " + EscapeLines(*step.failure) + "</p>\n";
  if (step.error) html += "<p class=\"error\">ERROR: " + EscapeLines(*step.error) + "</p>\n";
  return html + "</div>\n";
}

}  // namespace

std::string HtmlText(std::string_view text) {
  // Replaces the five characters that matter in HTML, both quotes included, so the result fits
  // element content as well as attribute values in either kind of quote. Control characters are
  // dealt with first by EscapeControls. Other bytes are copied one by one, which leaves UTF-8
  // sequences whole. Already escaped text must not be passed again, or its ampersands would be
  // escaped twice.
  std::string out;
  for (char c : EscapeControls(text)) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string HtmlReport(const RunReport& report) {
  // Computed once and used for the badge, the counts, the verdict cards and the warnings, so these
  // parts cannot disagree with each other.
  const RunSummary summary = Summarize(report);
  std::string html = "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
                     "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
  html += "<title>s3sim: " + Escape(report.file) + "</title>\n<style>" + kStyle + "</style>\n</head>\n<body>\n";

  html += "<header id=\"summary\">\n<h1>s3sim run <code>" + Escape(report.file) + "</code></h1>\n";
  if (!report.description.empty()) html += "<p class=\"description\">" + EscapeLines(report.description) + "</p>\n";
  std::string devices;
  for (const DeviceSpec& device : report.devices) {
    devices += (devices.empty() ? "" : ", ") + device.at.ToString() + " " + PciDeviceKindName(device.kind);
  }
  html += fmt::format("<p class=\"meta\">image {} · buffer guard {} · devices: {}</p>\n",
                      Escape(report.image_path.empty() ? ImageKindName(report.image) : report.image_path),
                      GuardPolicyName(report.guard.policy), Escape(devices.empty() ? "none" : devices));
  // Green only when the run passed and every device came back: a passing run whose devices are not back is
  // the answer a user came for, not a success.
  const char* badge = report.ExitStatus() != 0 ? "fail" : summary.devices_not_back != 0 ? "notback" : "ok";
  std::string result = Escape(ResultText(report));
  // Added whatever the badge is: a run with a non-zero exit status keeps the failure colour, but
  // its text still tells how many devices were lost.
  if (summary.devices_not_back != 0) {
    result += fmt::format(" · {} of {} devices NOT BACK", summary.devices_not_back, summary.devices.size());
  }
  html += fmt::format("<p id=\"result\" class=\"result {}\">{}</p>\n", badge, result);
  auto plural = [](size_t n, const char* one, const char* many) { return fmt::format("{} {}", n, n == 1 ? one : many); };
  html += fmt::format("<p class=\"meta\" id=\"counts\">{} of {} steps ran · {} held, {} failed · {} · {} back, {} not "
                      "back · {}, {} refused</p>\n",
                      summary.steps_run, summary.steps_total, plural(summary.expectations_held, "expectation", "expectations"),
                      summary.expectations_failed, plural(summary.warnings.size(), "warning", "warnings"),
                      plural(summary.devices_back, "device", "devices"), summary.devices_not_back,
                      plural(summary.requests, "request", "requests"), summary.requests_refused);
  if (!report.setup_notes.empty()) {
    html += "<ul id=\"setup-notes\">\n";
    for (const std::string& note : report.setup_notes) html += "<li class=\"meta\">note: " + EscapeLines(note) + "</li>\n";
    html += "</ul>\n";
  }

  html += "</header>\n" + VerdictCards(summary);
  html += "<section id=\"timeline\">\n<h2>Timeline</h2>\n<div class=\"scroll\">\n" + Timeline(report) + "</div>\n";
  // The kinds' colours come from Describe, as the markers' do, so the legend follows them. The
  // fixed entries are the outcome colours that MarkerOf puts over a kind's own.
  html += Legend({{Describe(StepKind::kLoad).colour, "load"},
                  {Describe(StepKind::kPhase).colour, "phase"},
                  {Describe(StepKind::kSmi).colour, "request answered"},
                  {kRefusedColour, "refused by the buffer guard"},
                  {kFailedColour, "error status, failure or error"},
                  {kSleepColour, "suspend and resume"},
                  {Describe(StepKind::kExpect).colour, "expectation held"}});
  html += "</section>\n";

  html += "<section id=\"fill\">\n<h2>Boot-script table fill</h2>\n<div class=\"scroll\">\n" + FillChart(report) + "</div>\n";
  // These colours repeat the literals FillChart draws with and must be changed together with them.
  // The pointer into the formatted text stays valid because that temporary lives until the end of
  // the whole statement, after Legend has returned.
  html += Legend({{"#2b6fd6", "bytes used (header and records)"},
                  {"#e6eaf2", "open pages (boot-time records)"},
                  {"#fbe7c6", fmt::format("reserve ({} pages, for records after the lock)", kTableReservePages).c_str()}});
  html += "</section>\n";

  html += "<section id=\"restore\">\n<h2>Registers before the suspend and after the last resume</h2>\n";
  if (report.last_restore && !report.last_restore->devices.empty()) {
    // A separate comparison with the first suspend exists only when there is another baseline
    // besides the last one. Its presence therefore decides whether the main baseline is described
    // as the last or as the only one, and whether a second round of grids follows.
    const Baseline last = report.last_restore_first ? Baseline::kLast : Baseline::kOnly;
    const std::string baseline = BaselineText(report.last_restore_suspend_step.value_or(0), last);
    for (const DeviceRestoreReport& device : report.last_restore->devices) html += DeviceGrid(device, baseline, "device-");
    if (report.last_restore_first) {
      const std::string first = BaselineText(report.first_suspend_step.value_or(0), Baseline::kFirst);
      for (const DeviceRestoreReport& device : report.last_restore_first->devices) {
        html += DeviceGrid(device, first, "device-first-");
      }
    }
  } else {
    html += "<p class=\"meta\" id=\"restore-none\">No resume ran: there is nothing to compare.</p>\n";
  }
  html += "</section>\n";

  html += "<section id=\"warnings\">\n<h2>Warnings</h2>\n";
  if (summary.warnings.empty()) {
    html += "<p class=\"meta\">none</p>\n";
  } else {
    html += "<ol>\n";
    for (const WarningRef& warning : summary.warnings) {
      // Must give the same ids as StepId. A warning without a step number belongs to the implicit
      // load step.
      const std::string id = warning.step ? fmt::format("step-{}", *warning.step) : "step-load";
      html += fmt::format("<li class=\"warning\"><a href=\"#{}\">{}</a> {}</li>\n", id, StepTag(warning.step),
                          EscapeLines(warning.text));
    }
    html += "</ol>\n";
  }
  html += "</section>\n";

  html += "<section id=\"steps\">\n<h2>Steps</h2>\n";
  // A run of the same step shows its first block; the others are folded under it.
  for (const Slot& slot : Slots(report)) {
    // Every step gets a block, folded or not, so each id that a link may name exists. For steps 3
    // to 302 the first block shows [3] and the fold under it reads [4-302] with a count of 299,
    // one less than the slot's 300.
    html += StepBlock(report.steps[slot.first]);
    if (slot.count() == 1) continue;
    html += fmt::format("<details class=\"repeat\"><summary>[{}-{}] the same step x{}</summary>\n",
                        report.steps[slot.first + 1].index, report.steps[slot.last].index, slot.count() - 1);
    for (size_t i = slot.first + 1; i <= slot.last; ++i) html += StepBlock(report.steps[i]);
    html += "</details>\n";
  }
  html += "</section>\n</body>\n</html>\n";
  return html;
}

}  // namespace s3sim::tool
