#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# The bounded fuzz smoke run CI calls after the sanitizer tests: every harness of the asan build, from its
# seed corpus, for a fixed number of runs with a fixed seed. Exits non-zero on any finding (a crash, a
# sanitizer report or a broken invariant; libFuzzer writes the input as crash-* in the work folder).
#   scripts/fuzz-smoke.sh [BUILD_DIR]      (default build/asan, configured with the asan preset)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${1:-build/asan}

if [[ ! -f "$build/CMakeCache.txt" ]]; then
  cmake --preset asan >/dev/null
fi
cmake --build "$build" --target fuzzers

work=$(mktemp -d "${TMPDIR:-/tmp}/fuzz-smoke.XXXXXX")
trap 'rm -rf "$work"' EXIT

failed=0
# name, runs, extra libFuzzer flags, seed folders
run() {
  local name=$1 runs=$2 flags=$3
  shift 3
  mkdir -p "$work/$name"
  echo "== $name: $runs runs"
  # The first folder collects what the run finds new; the seed folders are only read.
  # shellcheck disable=SC2086
  if ! (cd "$work/$name" && "$root/$build/fuzz/$name" -runs="$runs" -seed=1 -print_final_stats=1 $flags \
        "$work/$name" "$@" >"$work/$name.log" 2>&1); then
    echo "FINDING in $name (log below, input in $work/$name):"
    tail -n 60 "$work/$name.log"
    cp -r "$work/$name" "$root/$build/fuzz/smoke-$name-findings" 2>/dev/null || true
    failed=1
  else
    grep -E '^stat::number_of_executed_units|^Done' "$work/$name.log" | tail -n 2
  fi
}

# The SMI harnesses keep one platform per many inputs and so allocate without freeing between inputs;
# leak detection is off for them (the firmware has no heap; ASan and UBSan stay on).
run smi_handler_fuzzer 6000 "-detect_leaks=0 -max_len=64" "$root/fuzz/corpus/smi"
run smi_race_fuzzer 3000 "-detect_leaks=0 -max_len=64" "$root/fuzz/corpus/smi"
run table_writer_fuzzer 3000 "-detect_leaks=0 -max_len=256" "$root/fuzz/corpus/table-writer"
run smi_state_fuzzer 400 "-detect_leaks=0 -max_len=128" "$root/fuzz/corpus/smi-state"
run boot_script_fuzzer 40000 "-max_len=8192" "$root/fuzz/corpus/boot-script"
run boot_script_records_fuzzer 20000 "-max_len=4096" "$root/fuzz/corpus/boot-records"
run scenario_parser_fuzzer 15000 "-max_len=4096" "$root/fuzz/corpus/scenario" "$root/examples"

if ((failed)); then
  echo "fuzz smoke: findings"
  exit 1
fi
echo "fuzz smoke: no findings"
