#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Builds the release preset and runs the benchmark program: the request, one record after the lock, the
# LockBox lookup, the resume and the boot-time growth of the table, each with its ratio to the work a
# request cannot avoid (the request also to its conforming floor), every ratio's baseline timed in the
# figure's own repetitions; and s3sim's cost per step in a long scenario against a short one. Writes the
# library's JSON report and prints a summary table (medians).
#
#   scripts/bench.sh                       everything
#   scripts/bench.sh --benchmark_filter=Request      any Google Benchmark flag is passed on
#   scripts/bench.sh --markdown            no run: writes the tables of docs/performance.md from the latest
#                                          figures of every benchmark and the image-size section from the
#                                          build's own size line of SataS3Save.efi
#
# Every run's figures are also kept in bench/latest.json of the build directory, each benchmark's from the
# last run that had it, so a filtered run replaces only its own.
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
results="${build_dir}/bench/results.json"
latest="${build_dir}/bench/latest.json"

if [[ "${1:-}" == "--markdown" ]]; then
  if [[ $# -ne 1 ]]; then
    echo "bench.sh: --markdown takes no other argument (it runs nothing; run the benchmarks first)" >&2
    exit 2
  fi
  cmake --build "${build_dir}" --target SataS3SaveEfi >/dev/null
  exec "${here}/scripts/bench_figures.py" markdown "${latest}" "${build_dir}/SataS3Save.efi.size" \
    "${here}/docs/performance.md"
fi

cmake --build "${build_dir}" --target sata_s3_bench SataS3SaveEfi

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

"${here}/scripts/bench_figures.py" keep "${results}" "${latest}"

echo
echo "Summary (medians over repetitions; each ratio taken in the figure's own repetitions), from ${results}:"
"${here}/scripts/bench_figures.py" summary "${results}"
echo "(scripts/bench.sh --markdown writes these figures into docs/performance.md)"
