#!/usr/bin/env bash
# Builds the release preset and runs the benchmark program: the request, one record after the lock, the
# LockBox lookup, the resume and the boot-time growth of the table, each with its ratio to the work a
# request cannot avoid, and s3sim's cost per step in a long scenario against a short one. Writes the library's JSON report and prints a summary table (medians).
#
#   scripts/bench.sh                       everything
#   scripts/bench.sh --benchmark_filter=Request      any Google Benchmark flag is passed on
#
# BUILD_DIR (default build/release) chooses the build directory; BENCH_CPU (default: the last CPU) the
# processor the program is pinned to, when taskset is available.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "${here}"
build_dir="${BUILD_DIR:-build/release}"

if [[ "${build_dir}" == "build/release" ]]; then
  cmake --preset release >/dev/null
else
  cmake --preset release -B "${build_dir}" >/dev/null
fi
cmake --build "${build_dir}" --target sata_s3_bench SataS3SaveEfi

results="${build_dir}/bench/results.json"
pin=()
if command -v taskset >/dev/null 2>&1; then
  cpu="${BENCH_CPU:-$(( $(nproc) - 1 ))}"
  pin=(taskset -c "${cpu}")
fi

# Repetitions of different benchmarks are interleaved at random, so that a drift in the machine's load
# spreads over every figure instead of landing on one.
"${pin[@]}" "${build_dir}/bench/sata_s3_bench" \
  --benchmark_enable_random_interleaving=true \
  --benchmark_out="${results}" --benchmark_out_format=json "$@"

echo
echo "Summary (medians; ratios to the unavoidable work of a request or of one record), from ${results}:"
python3 - "${results}" <<'EOF'
import json
import re
import sys

with open(sys.argv[1]) as f:
    report = json.load(f)

rows = {}
order = []
for b in report["benchmarks"]:
    if b.get("error_occurred"):
        name = b["run_name"]
        rows[name] = {"time": "error: " + b.get("error_message", ""), "ratio": "", "notes": ""}
        order.append(name)
        continue
    aggregate = b.get("aggregate_name")
    if b.get("run_type") == "aggregate" and aggregate != "median":
        continue
    name = re.sub(r"/(iterations|repeats|min_time|manual_time)[^/]*", "", b["run_name"])
    if name in rows and aggregate != "median":
        continue
    if name not in rows:
        order.append(name)
    ratio = ""
    for key in ("x_request_baseline", "x_record_baseline"):
        if key in b:
            ratio = f'{b[key]:.1f} x {key[2:-9]}'
    notes = []
    for key in ("used_percent", "queue", "records", "table_bytes", "copied_bytes"):
        if key in b:
            notes.append(f"{key} {b[key]:.0f}")
    if "per_record" in b:
        notes.append(f'{b["per_record"] * 1e9:.0f} ns per record')
    if "per_step" in b:
        notes.append(f'{b["per_step"] * 1e9:.0f} ns per step')
    if "ratio_16000_to_1000" in b:
        ratio = f'{b["ratio_16000_to_1000"]:.2f} x 1,000-request step'
        notes.append(f'{b["us_per_step_1000"]:.0f} us per step at 1,000 requests, '
                     f'{b["us_per_step_16000"]:.0f} us at 16,000')
    value = b["real_time"] if "manual_time" in b["run_name"] else b["cpu_time"]
    shown = f"{value:,.0f}" if value >= 100 else f"{value:.3g}"
    rows[name] = {"time": f'{shown} {b["time_unit"]}',
                  "ratio": ratio, "notes": ", ".join(notes)}

# The program's own order (the run interleaves repetitions at random): by family, then numbers by value.
families = ["Baseline", "Request", "Record", "LockBox", "Resume", "BootTime", "Scenario"]
def key(name):
    family = name.split("/")[0]
    parts = re.split(r"(\d+)", name)
    return (families.index(family) if family in families else len(families),
            [int(p) if p.isdigit() else p for p in parts])

print("| benchmark | time | ratio | notes |")
print("|---|---|---|---|")
for name in sorted(order, key=key):
    r = rows[name]
    print(f'| {name} | {r["time"]} | {r["ratio"]} | {r["notes"]} |')
EOF
