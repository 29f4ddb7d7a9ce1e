#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause
"""The figures of scripts/bench.sh: the summary of a run, the record of the latest figures, and the tables
of docs/performance.md written from them.

  bench_figures.py summary RESULTS.json          the run's medians as a Markdown table
  bench_figures.py keep RESULTS.json LATEST.json  the run's figures into the record of the latest ones
  bench_figures.py markdown LATEST.json SIZE PAGE the generated sections of PAGE rewritten

The record keeps, for every benchmark, the figures of the last run that had it, so a run of a few
benchmarks (a filter) replaces their figures and leaves the others. SIZE is the size record the build
writes beside SataS3Save.efi (cmake/ImageSize.cmake): the lines it prints at the link.

A generated section of the page lies between a line "<!-- generated: NAME ... -->" and the next line
"<!-- end of generated: NAME -->"; everything between is replaced, everything else kept. The sections:
figures (every benchmark but the step costs), step-cost (Scenario/step-cost/*) and size.
"""
import json
import math
import re
import sys
import textwrap

# Family order of the program; numbers in names sort by value.
FAMILIES = ["Baseline", "Request", "Record", "LockBox", "Resume", "BootTime", "Scenario"]

# What a benchmark's name leaves unsaid, shown after it in the page's table. The first match is taken.
DESCRIPTIONS = [
    (r"^Baseline/request$", "9 window reads, 193 record bytes stored twice"),
    (r"^Baseline/record$", "1 window read, 23 record bytes stored twice"),
    (r"^Baseline/conforming-floor/", "what a request must do and no more, as straight-line code (bench/ConformingFloor.h)"),
    (r"^Baseline/conforming-floor-minimal/", "the minimal floor: the reads, stores and lookups alone, without the "
                                             "command, instance and update checks a request must make"),
    (r"^Request/AHCI/", "after SMM ready-to-lock, 9 records and 18 LockBox updates"),
    (r"^Request/unknown-command/[^/]+/smram-closed$", "the floor with SMRAM closed to code outside SMM"),
    (r"^Request/unknown-command/", "dispatch and guard only, the floor of every request"),
    (r"^Record/after-lock/", "one record through the LockBox probe"),
    (r"^Record/probe-floor/", "an SMI to the probe that calls nothing"),
    (r"^LockBox/lookup/", "the record saved last"),
    (r"^Resume/full-table/", "the LockBox restores and the replay of a full table"),
    (r"^Resume/platform-config-write$", "one write through the device model, the replay's unit of work"),
    (r"^BootTime/fill/", "records before the lock, the table growing as it fills"),
    (r"^BootTime/growth-record/", "the record that moves the table"),
    (r"^Scenario/parse/", "reading a scenario file of that many requests"),
]

STEP_COST_DESCRIPTIONS = {
    "boot-time": "boot-time: every request before the lock, the table growing to 144,000 records (2.9 MiB)",
    "after-lock": "after-lock: one boot-time request, the lock, then the requests; the reserve takes 290, the rest "
                  "are refused for want of room",
    "mixed": "mixed: the requests before the lock, then as many after it, the table's LockBox copy as large as the "
             "boot-time table",
}


def load(path):
    with open(path) as f:
        return json.load(f)


def base_name(run_name):
    return re.sub(r"/(iterations|repeats|min_time|manual_time)[^/]*", "", run_name)


def figures_of_run(report):
    """One entry per benchmark of a run: its median (or only) result, with the run's context."""
    context = report.get("context", {})
    taken = {"date": context.get("date", ""), "load_avg": context.get("load_avg", [])}
    figures = {}
    for b in report.get("benchmarks", []):
        name = base_name(b["run_name"])
        if b.get("error_occurred"):
            figures[name] = {"error": b.get("error_message", ""), "taken": taken}
            continue
        aggregate = b.get("aggregate_name")
        if b.get("run_type") == "aggregate" and aggregate != "median":
            continue
        if name in figures and aggregate != "median":
            continue  # a repetition after the median was taken
        figures[name] = {"result": b, "taken": taken}
    return figures


def sort_key(name, result=None):
    """The program's order: by family, then as registered (the run interleaves repetitions at random, the
    report keeps the registration indices), then numbers in names by value."""
    family = name.split("/")[0]
    parts = re.split(r"(\d+)", name)
    registered = (result.get("family_index", 0), result.get("per_family_instance_index", 0)) if result else (0, 0)
    return (FAMILIES.index(family) if family in FAMILIES else len(FAMILIES), registered,
            [int(p) if p.isdigit() else p for p in parts])


def in_order(figures, names):
    return sorted(names, key=lambda n: sort_key(n, figures[n].get("result")))


def wrapped(text):
    return textwrap.wrap(text, width=108, break_on_hyphens=False)


def number(value):
    return f"{value:,.0f}" if value >= 100 else f"{value:.3g}"


def time_of(b, unit_names):
    value = b["real_time"] if "manual_time" in b["run_name"] else b["cpu_time"]
    return f'{number(value)} {unit_names.get(b["time_unit"], b["time_unit"])}'


def ratio_of(b, times):
    ratios = []
    if "x_floor" in b:
        ratios.append(f'{b["x_floor"]:.2f} {times} conforming floor')
    if "x_floor_minimal" in b:
        ratios.append(f'{b["x_floor_minimal"]:.2f} {times} minimal floor')
    for key, what in (("x_request_baseline", "request"), ("x_record_baseline", "record")):
        if key in b:
            value = b[key]
            shown = f"{value:,.0f}" if value >= 100 else f"{value:.1f}"
            ratios.append(f"{shown} {times} {what}")
    if ratios:
        return ", ".join(ratios)
    if "ratio_16000_to_1000" in b:
        return f'{b["ratio_16000_to_1000"]:.2f} {times} 1,000-request step'
    return ""


# Counters shown in the notes, with how; the rest are shown by name and value.
NOTE_FORMATS = {
    "records": lambda v: f"{v:,.0f} records",
    "table_bytes": lambda v: f"{v:,.0f} table bytes",
    "copied_bytes": lambda v: f"{v:,.0f} bytes copied",
    "per_record": lambda v: f"{v * 1e9:,.0f} ns per record",
    "per_step": lambda v: f"{v * 1e9:,.0f} ns per step",
}
NOT_NOTES = {"queue", "used_percent", "x_floor", "x_floor_minimal", "x_request_baseline", "x_record_baseline", "ratio_16000_to_1000", "us_per_step_1000",
             "us_per_step_16000", "items_per_second", "bytes_per_second"}
RESULT_FIELDS = {"name", "family_index", "per_family_instance_index", "run_name", "run_type", "repetitions",
                 "repetition_index", "threads", "iterations", "real_time", "cpu_time", "time_unit",
                 "aggregate_name", "aggregate_unit", "label", "error_occurred", "error_message"}


def notes_of(b):
    notes = []
    for key, value in b.items():
        if key in RESULT_FIELDS or key in NOT_NOTES or not isinstance(value, (int, float)):
            continue
        notes.append(NOTE_FORMATS[key](value) if key in NOTE_FORMATS else f"{key} {value:g}")
    if "us_per_step_1000" in b and "us_per_step_16000" in b:
        notes.append(f'{b["us_per_step_1000"]:,.0f} us per step at 1,000 requests, '
                     f'{b["us_per_step_16000"]:,.0f} us at 16,000')
    return ", ".join(notes)


def summary(results_path):
    figures = figures_of_run(load(results_path))
    print("| benchmark | time | ratio | notes |")
    print("|---|---|---|---|")
    for name in in_order(figures, figures):
        entry = figures[name]
        if "error" in entry:
            print(f'| {name} | error: {entry["error"]} | | |')
            continue
        b = entry["result"]
        print(f"| {name} | {time_of(b, {})} | {ratio_of(b, 'x')} | {notes_of(b)} |")


def keep(results_path, latest_path):
    try:
        latest = load(latest_path)
    except FileNotFoundError:
        latest = {}
    latest.update(figures_of_run(load(results_path)))
    with open(latest_path, "w") as f:
        json.dump(latest, f, indent=1, sort_keys=True)
        f.write("\n")


def taken_line(entries):
    """When the figures were taken: each run's date and load average, oldest first."""
    runs = sorted({(e["taken"]["date"], tuple(e["taken"]["load_avg"])) for e in entries})
    parts = []
    for date, load_avg in runs:
        when = date.replace("T", " ")[:16] + " UTC" if date.endswith("+00:00") else date
        load_text = f", load average {load_avg[0]:.0f}" if load_avg else ""
        parts.append(when + load_text)
    return "; ".join(parts)


def figures_section(latest):
    names = in_order(latest, [n for n in latest if not n.startswith("Scenario/step-cost/")])
    if not names:
        return None
    units = {"ns": "ns", "us": "µs", "ms": "ms", "s": "s"}
    lines = []
    baselines = {n: latest[n]["result"] for n in ("Baseline/request", "Baseline/record") if "result" in latest.get(n, {})}
    taken = taken_line(latest[n] for n in names)
    ratios = ("each ratio is the figure over its baseline timed in the same repetitions, right after the figure "
              "and on its clock: the unavoidable work of one request or of one 23-byte record, and for the request "
              "also its conforming floor, timed over the request's own runs on a platform built the same way; the "
              "ratios are medians over repetitions, so they need not equal the "
              "quotient of two rows")
    if len(baselines) == 2:
        lines += wrapped(f"Medians of CPU time (wall time for the manually timed boot-time figures), taken {taken}; "
                         f"{ratios}. On their own the baselines take "
                         f'{time_of(baselines["Baseline/request"], units)} (request) and '
                         f'{time_of(baselines["Baseline/record"], units)} (record).')
    else:
        lines += wrapped(f"Medians of CPU time, taken {taken}; {ratios}.")
    lines += ["", "| benchmark | time | ratio | notes |", "|---|---|---|---|"]
    for name in names:
        shown = name
        for pattern, description in DESCRIPTIONS:
            if re.search(pattern, name):
                shown = f"{name}: {description}"
                break
        entry = latest[name]
        if "error" in entry:
            lines.append(f'| {shown} | error: {entry["error"]} | | |')
            continue
        b = entry["result"]
        ratio = "1" if name.startswith("Baseline/") else ratio_of(b, "×")
        lines.append(f"| {shown} | {time_of(b, units)} | {ratio} | {notes_of(b)} |")
    return lines


def step_cost_section(latest):
    names = in_order(latest, [n for n in latest if n.startswith("Scenario/step-cost/") and "result" in latest[n]])
    if not names:
        return None
    lines = wrapped(f"Medians of 3 repetitions, taken {taken_line(latest[n] for n in names)}:") + ["",
             "| scenario | per step, 1,000 requests | per step, 16,000 requests | ratio |", "|---|---|---|---|"]
    for name in names:
        b = latest[name]["result"]
        kind = name.rsplit("/", 1)[1]
        lines.append(f'| {STEP_COST_DESCRIPTIONS.get(kind, kind)} | {b["us_per_step_1000"]:,.0f} µs | '
                     f'{b["us_per_step_16000"]:,.0f} µs | **{b["ratio_16000_to_1000"]:.2f}** |')
    return lines


SECTION_PARTS = {
    "headers": "headers (DOS, PE, optional header, {sections} section headers)",
    ".text": "`.text`, code",
    ".rdata": "`.rdata`, GUIDs and register tables",
    ".data": "`.data`, module globals",
    ".reloc": "`.reloc`, base relocations (the LockBox queue head's two self-links)",
}


def pages(n):
    count = math.ceil(n / 4096)
    return f"{count} page" + ("" if count == 1 else "s")


def size_section(size_path):
    """The size lines the build printed at the link: totals, then the parts and the budgets."""
    with open(size_path) as f:
        text = f.read()
    total = re.search(r": (\d+) bytes in the file, (\d+) bytes \((\d+) pages\) in SMRAM", text)
    where = re.search(r": (headers \d+.*?); (budget .*)$", text, re.M)
    if not total or not where:
        raise SystemExit(f"bench_figures.py: {size_path} holds no size line of a PE32+ image")
    file_bytes, smram_bytes, smram_pages = (int(g) for g in total.groups())
    parts = []
    for part in where.group(1).split(", "):
        m = re.fullmatch(r"(\S+) (\d+)(?: \((\d+) loaded\))?", part)
        if not m:
            raise SystemExit(f"bench_figures.py: {size_path}: cannot read the part {part!r}")
        parts.append((m.group(1), int(m.group(2)), int(m.group(3)) if m.group(3) else None))
    budget = re.fullmatch(r"budget (\d+) bytes in the file \((-?\d+) left\), (\d+) in SMRAM \((-?\d+) left\)",
                          where.group(2))
    lines = wrapped(f"{file_bytes:,} bytes in the file, {smram_pages} pages ({smram_bytes:,} bytes) in SMRAM"
                    + (f"; the budget is {int(budget.group(1)):,} bytes in the file ({int(budget.group(2)):,} left) "
                       f"and {int(budget.group(3)):,} in SMRAM ({int(budget.group(4)):,} left)" if budget else "")
                    + ", as the build's size line (cmake/ImageSize.cmake) gives them:") + [
             "", "| part | in the file | in SMRAM |", "|---|---|---|"]
    for name, raw, loaded in parts:
        shown = SECTION_PARTS.get(name, f"`{name}`").format(sections=len(parts) - 1)
        if loaded is not None and loaded > raw:
            shown += f" ({loaded - raw:,} of its {loaded:,} bytes zero)"
        smram = pages(max(raw, loaded or 0))
        if loaded is not None and loaded != raw:
            smram += f" ({loaded:,} bytes used)"
        lines.append(f"| {shown} | {raw:,} | {smram} |")
    return lines


def markdown(latest_path, size_path, page_path):
    try:
        latest = load(latest_path)
    except FileNotFoundError:
        latest = {}
    sections = {"figures": figures_section(latest), "step-cost": step_cost_section(latest)}
    try:
        sections["size"] = size_section(size_path)
    except FileNotFoundError:
        sections["size"] = None
    with open(page_path) as f:
        page = f.read().split("\n")
    out, written, index = [], [], 0
    while index < len(page):
        line = page[index]
        out.append(line)
        begin = re.fullmatch(r"<!-- generated: ([\w-]+) .*-->", line)
        index += 1
        if not begin:
            continue
        name = begin.group(1)
        end = f"<!-- end of generated: {name} -->"
        if end not in page[index:]:
            raise SystemExit(f"bench_figures.py: {page_path}: the generated section {name} has no line {end!r}")
        stop = page.index(end, index)
        lines = sections.get(name, None) if name in sections else None
        if name not in sections:
            raise SystemExit(f"bench_figures.py: {page_path}: no section {name} (known: {', '.join(sections)})")
        if lines is None:
            out += page[index:stop]  # nothing measured for it yet: kept as it stands
        else:
            out += lines
            written.append(name)
        out.append(end)
        index = stop + 1
    with open(page_path, "w") as f:
        f.write("\n".join(out))
    print(f"{page_path}: wrote {', '.join(written) if written else 'no section'}"
          + (f" (from {latest_path} and {size_path})" if written else ""))


def main(argv):
    if len(argv) == 3 and argv[1] == "summary":
        summary(argv[2])
    elif len(argv) == 4 and argv[1] == "keep":
        keep(argv[2], argv[3])
    elif len(argv) == 5 and argv[1] == "markdown":
        markdown(argv[2], argv[3], argv[4])
    else:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
