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

constexpr int kStepSpacing = 64;  // pixels between two steps, in the timeline and the fill chart alike
constexpr int kLeftMargin = 76;   // room for the fill chart's axis labels
constexpr int kPageBytes = 4096;

constexpr const char* kStyle = R"(
body { font-family: system-ui, sans-serif; margin: 24px; color: #1d2330; background: #fff; }
h1 { font-size: 1.4em; margin: 0 0 4px; } h2 { font-size: 1.15em; margin: 28px 0 8px; border-bottom: 1px solid #ccd; }
h3 { font-size: 1em; margin: 16px 0 4px; } code, td.mono, .mono { font-family: ui-monospace, monospace; }
.description { color: #445; max-width: 70em; } .meta { color: #556; }
.result { font-weight: bold; padding: 6px 10px; border-radius: 4px; display: inline-block; }
.result.ok { background: #e3f4e6; color: #17602a; } .result.fail { background: #fbe4e4; color: #9b1c1c; }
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
.legend span { display: inline-block; margin-right: 14px; } .swatch { display: inline-block; width: 11px; height: 11px; border-radius: 2px; vertical-align: -1px; margin-right: 4px; }
)";

std::string Escape(std::string_view text) { return HtmlText(text); }

std::string StepId(const StepReport& step) {
  return step.implicit ? std::string("step-load") : fmt::format("step-{}", step.index);
}

std::string StepNumber(const StepReport& step) { return step.implicit ? "[-]" : fmt::format("[{}]", step.index); }

bool IsError(uint64_t status) { return (status >> 63) != 0; }

// How the timeline draws a step: its class (colour) and a short label.
struct Marker {
  const char* css;    // fill colour
  std::string label;  // under the marker
  bool square = false;
};

Marker MarkerOf(const StepReport& step) {
  if (step.error) return {"#b3261e", "error", false};
  switch (step.kind) {
    case StepKind::kLoad:
      return {"#4a5160", "load", false};
    case StepKind::kExpect: {
      std::string label = step.title.rfind("expect ", 0) == 0 ? step.title.substr(7) : step.title;
      if (label.size() > 18) label = label.substr(0, 17) + "…";
      return {step.failure ? "#b3261e" : "#2a8a45", (step.failure ? "✗ " : "✓ ") + label, false};
    }
    case StepKind::kPhase: {
      const auto* phase = std::get_if<PhaseStep>(&step.action);
      std::string name = phase ? PhaseEventName(phase->event) : step.title;
      bool s3 = phase && (phase->event == PhaseEvent::kS3Suspend || phase->event == PhaseEvent::kS3Resume);
      return {s3 ? "#6b3fb8" : "#8d93a3", name, s3};
    }
    case StepKind::kSmi:
    case StepKind::kSmiBytes: {
      bool refused = false;
      for (const GuardCall& call : step.guard_calls) refused = refused || IsError(call.status);
      std::string label = "smi-bytes";
      if (const auto* smi = std::get_if<SmiStep>(&step.action)) label = CommandWordText(smi->signature);
      const bool failed = (step.status && IsError(*step.status)) || step.failure;
      return {failed ? "#b3261e" : refused ? "#d9822b" : "#2b6fd6", label, false};
    }
    case StepKind::kOsWrite:
      return {"#3a8fa0", "os-write", false};
  }
  return {"#3a8fa0", StepKindName(step.kind), false};
}

// The stretch of the platform's life a step leaves it in, for the band under the timeline.
const char* EraAfter(const StepReport& step, const char* era) {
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
  if (era == "boot time") return "#eef2fb";
  if (era == "locked") return "#f3eefb";
  if (era == "OS runtime") return "#eef7f0";
  if (era == "asleep (S3)") return "#e9e3f5";
  return "#fbf4e8";
}

int StepX(size_t i) { return kLeftMargin + kStepSpacing / 2 + static_cast<int>(i) * kStepSpacing; }
// Room on the right for the last step's slanted label and a move's note.
int ChartWidth(size_t steps) { return kLeftMargin + static_cast<int>(std::max<size_t>(steps, 1)) * kStepSpacing + 120; }

std::string Timeline(const RunReport& report) {
  const size_t n = report.steps.size();
  const int width = ChartWidth(n);
  constexpr int kLine = 58;
  std::string svg = fmt::format(
      "<svg id=\"timeline-chart\" width=\"{0}\" height=\"170\" viewBox=\"0 0 {0} 170\" "
      "role=\"img\" aria-label=\"timeline of the steps\">\n",
      width);
  // Bands: boot time, locked, OS runtime, asleep, resumed.
  const char* era = "boot time";
  size_t band_start = 0;
  auto band = [&](size_t first, size_t last, const char* name) {
    const int x0 = StepX(first) - kStepSpacing / 2;
    const int x1 = StepX(last) + kStepSpacing / 2;
    svg += fmt::format("<rect class=\"era\" x=\"{}\" y=\"8\" width=\"{}\" height=\"72\" fill=\"{}\"/>"
                       "<text x=\"{}\" y=\"20\" fill=\"#556\">{}</text>\n",
                       x0, x1 - x0, EraColour(name), x0 + 4, Escape(name));
  };
  for (size_t i = 0; i < n; ++i) {
    const char* next = EraAfter(report.steps[i], era);
    if (next != era) {
      band(band_start, i, era);
      era = next;
      band_start = i + 1;
    }
  }
  if (band_start < n) band(band_start, n - 1, era);
  svg += fmt::format("<line x1=\"{}\" y1=\"{}\" x2=\"{}\" y2=\"{}\" stroke=\"#9aa0ae\" stroke-width=\"2\"/>\n",
                     StepX(0) - 20, kLine, StepX(n == 0 ? 0 : n - 1) + 20, kLine);
  for (size_t i = 0; i < n; ++i) {
    const StepReport& step = report.steps[i];
    const Marker marker = MarkerOf(step);
    const int x = StepX(i);
    std::string tip = StepNumber(step) + " " + step.title;
    if (step.status) tip += " -> " + FormatStatus(*step.status);
    if (step.failure) tip += " FAILED: " + *step.failure;
    if (step.error) tip += " ERROR: " + *step.error;
    svg += fmt::format("<a class=\"marker\" href=\"#{}\"><title>{}</title>", StepId(step), Escape(tip));
    if (marker.square) {
      svg += fmt::format("<rect x=\"{}\" y=\"{}\" width=\"18\" height=\"18\" fill=\"{}\"/>", x - 9, kLine - 9, marker.css);
    } else {
      svg += fmt::format("<circle cx=\"{}\" cy=\"{}\" r=\"9\" fill=\"{}\"/>", x, kLine, marker.css);
    }
    svg += fmt::format("<text x=\"{}\" y=\"{}\" text-anchor=\"middle\" fill=\"#556\">{}</text>", x, kLine - 16,
                       Escape(StepNumber(step)));
    svg += fmt::format("<text x=\"{0}\" y=\"{1}\" transform=\"rotate(35 {0} {1})\">{2}</text></a>\n", x - 4, kLine + 24,
                       Escape(marker.label));
  }
  svg += "</svg>\n";
  return svg;
}

std::string Legend(std::initializer_list<std::pair<const char*, const char*>> items) {
  std::string html = "<p class=\"legend\">";
  for (const auto& [colour, text] : items) {
    html += fmt::format("<span><span class=\"swatch\" style=\"background:{}\"></span>{}</span>", colour, text);
  }
  return html + "</p>\n";
}

std::string KiB(uint64_t bytes) {
  return bytes % 1024 == 0 ? fmt::format("{} KiB", bytes / 1024) : fmt::format("{:.1f} KiB", bytes / 1024.0);
}

// Per step a column: the allocation (open pages below, the reserve on top) and the bytes used.
std::string FillChart(const RunReport& report) {
  const size_t n = report.steps.size();
  uint64_t top = 0;
  for (const StepReport& step : report.steps) {
    if (step.fill) top = std::max<uint64_t>({top, uint64_t{step.fill->pages} * kPageBytes, step.fill->used});
  }
  if (top == 0) return "<p id=\"fill-chart\" class=\"meta\">No boot-script table existed during the run.</p>\n";
  top += top / 6;
  constexpr int kTop = 34;
  constexpr int kHeight = 190;
  const int width = ChartWidth(n);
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
  for (size_t i = 0; i < n; ++i) {
    const StepReport& step = report.steps[i];
    const int x = StepX(i);
    svg += fmt::format("<text x=\"{}\" y=\"{}\" text-anchor=\"middle\" fill=\"#556\">{}</text>\n", x,
                       kTop + kHeight + 16, Escape(StepNumber(step)));
    if (!step.fill) continue;
    const TableFill& fill = *step.fill;
    const uint64_t allocation = uint64_t{fill.pages} * kPageBytes;
    const uint64_t reserve = std::min<uint64_t>(allocation, uint64_t{kTableReservePages} * kPageBytes);
    const std::string tip = fmt::format("{} {}: {} bytes used of {} ({} pages at 0x{:X}, {} pages kept for records after the lock)",
                                        StepNumber(step), step.title, fill.used, allocation, fill.pages, fill.base,
                                        kTableReservePages);
    svg += fmt::format("<g class=\"column\"><title>{}</title>", Escape(tip));
    svg += fmt::format("<rect x=\"{}\" y=\"{}\" width=\"36\" height=\"{}\" fill=\"#e6eaf2\" stroke=\"#b8bfcc\"/>", x - 18,
                       y(allocation - reserve), y(0) - y(allocation - reserve));
    svg += fmt::format("<rect x=\"{}\" y=\"{}\" width=\"36\" height=\"{}\" fill=\"#fbe7c6\" stroke=\"#d9b27a\"/>", x - 18,
                       y(allocation), y(allocation - reserve) - y(allocation));
    svg += fmt::format("<rect x=\"{}\" y=\"{}\" width=\"24\" height=\"{}\" fill=\"#2b6fd6\"/>", x - 12,
                       std::min(y(fill.used), y(0) - 2), std::max(2, y(0) - y(fill.used)));
    // The bytes used, written where they changed: against a 14-page allocation a boot-time table is thin.
    if (i == 0 || !report.steps[i - 1].fill || report.steps[i - 1].fill->used != fill.used) {
      svg += fmt::format("<text class=\"used\" x=\"{0}\" y=\"{1}\" transform=\"rotate(-90 {0} {1})\" fill=\"#1a4fa3\">{2} B</text>",
                         x + 4, std::min(y(fill.used), y(0) - 2) - 4, fill.used);
    }
    svg += "</g>\n";
    if (step.move) {
      const TableMove& move = *step.move;
      const std::string what = move.from == 0
                                   ? fmt::format("created at 0x{:X}, {} pages", move.to, move.pages_after)
                                   : fmt::format("moved 0x{:X} → 0x{:X}, {} → {} pages", move.from, move.to,
                                                 move.pages_before, move.pages_after);
      svg += fmt::format("<g class=\"move\"><line x1=\"{0}\" y1=\"{1}\" x2=\"{0}\" y2=\"{2}\" stroke=\"#6b3fb8\" "
                         "stroke-dasharray=\"4 3\"/><text x=\"{3}\" y=\"{4}\" fill=\"#6b3fb8\">{5}</text></g>\n",
                         x, kTop - 6, y(allocation), x + 4, kTop - 10, Escape(what));
    }
  }
  svg += "</svg>\n";
  return svg;
}

// One device's grid: every named register and every register the replay wrote, before and after.
std::string DeviceGrid(const DeviceRestoreReport& device) {
  struct Row {
    const RegisterComparison* reg;
    const char* recorded;  // "recorded", "part", "no"
  };
  std::vector<Row> rows;
  for (const RegisterComparison& reg : device.recorded) rows.push_back({&reg, "recorded"});
  for (const RegisterComparison& reg : device.named) {
    bool whole = false;
    bool part = false;
    bool same = false;
    for (const RegisterComparison& other : device.recorded) {
      same = same || (other.offset == reg.offset && other.width == reg.width);
      whole = whole || (other.offset <= reg.offset && reg.offset + reg.width <= other.offset + other.width);
      part = part || (other.offset < reg.offset + reg.width && reg.offset < other.offset + other.width);
    }
    if (same) continue;
    rows.push_back({&reg, whole ? "recorded" : part ? "part" : "no"});
  }
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.reg->offset < b.reg->offset; });
  const std::string id = "device-" + device.location.ToString();
  std::string html = fmt::format(
      "<h3 id=\"{}-title\">{} {}: {} of {} recorded registers came back; {} of {} named registers as before suspend</h3>\n",
      Escape(id), Escape(device.location.ToString()), PciDeviceKindName(device.kind), device.RecordedRestored(),
      device.recorded.size(), device.NamedRestored(), device.named.size());
  html += fmt::format("<table class=\"grid\" id=\"{}\">\n<tr><th>register</th><th>offset</th><th>width</th>"
                      "<th>before suspend</th><th>after the resume</th><th>recorded</th><th>back</th></tr>\n",
                      Escape(id));
  for (const Row& row : rows) {
    const RegisterComparison& reg = *row.reg;
    const std::string rec = row.recorded == std::string_view("recorded") ? "rec-yes"
                            : row.recorded == std::string_view("part")   ? "rec-part"
                                                                         : "rec-no";
    html += fmt::format(
        "<tr><td>{}</td><td class=\"mono\">0x{:02X}</td><td>{}-bit</td><td class=\"mono\">0x{:0{}X}</td>"
        "<td class=\"mono\">0x{:0{}X}</td><td class=\"{}\">{}</td><td class=\"{}\">{}</td></tr>\n",
        Escape(reg.name), reg.offset, reg.width * 8, reg.before, reg.width * 2, reg.after, reg.width * 2, rec,
        row.recorded == std::string_view("no") ? "—" : row.recorded, reg.restored() ? "back" : "notback",
        reg.restored() ? "back" : "NOT BACK");
  }
  return html + "</table>\n";
}

std::string RecordRows(const std::vector<BootScriptRecord>& records) {
  std::string html = "<table class=\"records\"><tr><th>offset</th><th>opcode</th><th>width</th><th>address</th>"
                     "<th>target</th><th>data</th></tr>\n";
  for (const BootScriptRecord& record : records) {
    html += fmt::format("<tr><td class=\"mono\">+0x{:04X}</td><td>{}</td><td>{}</td><td class=\"mono\">0x{:08X}</td>"
                        "<td>{}</td><td class=\"mono\">{}</td></tr>\n",
                        record.offset, Escape(OpcodeName(record.opcode)), Escape(WidthName(record.width)),
                        record.address, Escape(AddressMeaning(record)), Escape(DataText(record)));
  }
  return html + "</table>\n";
}

std::string StepBlock(const StepReport& step) {
  std::string html = fmt::format("<div class=\"step\" id=\"{}\">\n<h3>{} {}", StepId(step), Escape(StepNumber(step)),
                                 Escape(step.title));
  if (step.status) {
    html += fmt::format(" → <span class=\"{}\">{}</span>", IsError(*step.status) ? "failed" : "", Escape(FormatStatus(*step.status)));
  } else if (step.kind == StepKind::kExpect && !step.failure && !step.error) {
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
    const std::string name = LockBoxName(change.lockbox.guid).empty() ? GuidText(change.lockbox.guid)
                                                                      : LockBoxName(change.lockbox.guid);
    html += change.kind == LockBoxChange::Kind::kSaved
                ? fmt::format("<p>LockBox saved: {} (0x{:X} bytes from 0x{:X}, attributes {})</p>\n", Escape(name),
                              change.lockbox.length, change.lockbox.buffer, Escape(AttributesText(change.lockbox.attributes)))
                : fmt::format("<p>LockBox changed: {} ({} byte{} of the copy changed)</p>\n", Escape(name),
                              change.changed_bytes, change.changed_bytes == 1 ? "" : "s");
  }
  if (step.resume) {
    const ResumeReport& resume = *step.resume;
    html += fmt::format("<p>resume: {} LockBox records restored in place; {} records replayed from the table at 0x{:X}"
                        "</p>\n",
                        resume.restored.size(), resume.replayed.size(), resume.table_base);
    if (!resume.replayed.empty()) html += "<details><summary>replayed records</summary>\n" + RecordRows(resume.replayed.Records()) + "</details>\n";
    if (resume.error) html += "<p class=\"error\">the resume stopped: " + Escape(*resume.error) + "</p>\n";
  }
  for (const std::string& note : step.notes) html += "<p class=\"meta\">note: " + Escape(note) + "</p>\n";
  for (const std::string& warning : step.warnings) html += "<p class=\"warning\">warning: " + Escape(warning) + "</p>\n";
  if (step.failure) html += "<p class=\"failed\">FAILED: " + Escape(*step.failure) + "</p>\n";
  if (step.error) html += "<p class=\"error\">ERROR: " + Escape(*step.error) + "</p>\n";
  return html + "</div>\n";
}

}  // namespace

std::string HtmlText(std::string_view text) {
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
  const RunSummary summary = Summarize(report);
  std::string html = "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
  html += "<title>s3sim: " + Escape(report.file) + "</title>\n<style>" + kStyle + "</style>\n</head>\n<body>\n";

  html += "<header id=\"summary\">\n<h1>s3sim run <code>" + Escape(report.file) + "</code></h1>\n";
  if (!report.description.empty()) html += "<p class=\"description\">" + Escape(report.description) + "</p>\n";
  std::string devices;
  for (const DeviceSpec& device : report.devices) {
    devices += (devices.empty() ? "" : ", ") + device.at.ToString() + " " + PciDeviceKindName(device.kind);
  }
  html += fmt::format("<p class=\"meta\">image {} · buffer guard {} · devices: {}</p>\n",
                      Escape(report.image_path.empty() ? ImageKindName(report.image) : report.image_path),
                      GuardPolicyName(report.guard.policy), Escape(devices.empty() ? "none" : devices));
  html += fmt::format("<p id=\"result\" class=\"result {}\">{}</p>\n", report.ExitStatus() == 0 ? "ok" : "fail",
                      Escape(ResultText(report)));
  auto plural = [](size_t n, const char* one, const char* many) { return fmt::format("{} {}", n, n == 1 ? one : many); };
  html += fmt::format("<p class=\"meta\" id=\"counts\">{} of {} steps ran · {} held, {} failed · {} · {} back, {} not "
                      "back · {}, {} refused</p>\n</header>\n",
                      summary.steps_run, summary.steps_total, plural(summary.expectations_held, "expectation", "expectations"),
                      summary.expectations_failed, plural(summary.warnings.size(), "warning", "warnings"),
                      plural(summary.devices_back, "device", "devices"), summary.devices_not_back,
                      plural(summary.requests, "request", "requests"), summary.requests_refused);

  html += "<section id=\"timeline\">\n<h2>Timeline</h2>\n<div class=\"scroll\">\n" + Timeline(report) + "</div>\n";
  html += Legend({{"#4a5160", "load"},
                  {"#8d93a3", "phase"},
                  {"#2b6fd6", "request answered"},
                  {"#d9822b", "refused by the buffer guard"},
                  {"#b3261e", "error status, failure or error"},
                  {"#6b3fb8", "suspend and resume"},
                  {"#2a8a45", "expectation held"}});
  html += "</section>\n";

  html += "<section id=\"fill\">\n<h2>Boot-script table fill</h2>\n<div class=\"scroll\">\n" + FillChart(report) + "</div>\n";
  html += Legend({{"#2b6fd6", "bytes used (header and records)"},
                  {"#e6eaf2", "open pages (boot-time records)"},
                  {"#fbe7c6", fmt::format("reserve ({} pages, for records after the lock)", kTableReservePages).c_str()}});
  html += "</section>\n";

  html += "<section id=\"restore\">\n<h2>Registers before the suspend and after the last resume</h2>\n";
  if (report.last_restore && !report.last_restore->devices.empty()) {
    for (const DeviceRestoreReport& device : report.last_restore->devices) html += DeviceGrid(device);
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
      const std::string id = warning.step ? fmt::format("step-{}", *warning.step) : "step-load";
      html += fmt::format("<li class=\"warning\"><a href=\"#{}\">{}</a> {}</li>\n", id, StepTag(warning.step),
                          Escape(warning.text));
    }
    html += "</ol>\n";
  }
  html += "</section>\n";

  html += "<section id=\"steps\">\n<h2>Steps</h2>\n";
  for (const StepReport& step : report.steps) html += StepBlock(step);
  html += "</section>\n</body>\n</html>\n";
  return html;
}

}  // namespace s3sim::tool
