#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# A fuzz campaign on this machine: each harness in turn on every core (libFuzzer's fork mode, one job a
# core), from its seed corpus and the corpus an earlier campaign in the same folder left, then the corpus
# merged down to the inputs that keep its coverage, and a line per harness: executions, executions per
# second, coverage (cov: edges, ft: features), the corpus after the merge, and findings (crashes, timeouts,
# out-of-memory inputs, kept in the harness's folder).
#   scripts/fuzz-campaign.sh [--build DIR] [--time SECONDS] [--jobs N] [--work DIR] [HARNESS ...]
#     --build DIR    a build with the harnesses (default build/fuzz, the fuzz preset; built when missing)
#     --time SECONDS how long each harness runs (default 600)
#     --jobs N       parallel jobs (default: every core)
#     --work DIR     the campaign's folder, kept afterwards and reused by the next campaign (default
#                    fuzz-campaign/ under the build)
#     HARNESS ...    the harnesses to run (default: every one of fuzz/cluster/harnesses)
# Exit status: 0 with no findings, 1 with findings, 2 on bad arguments.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

build=build/fuzz
seconds=600
jobs=$(nproc)
work=
chosen=()
while (($#)); do
  case "$1" in
    --build) build=${2:?--build takes a folder}; shift 2 ;;
    --time) seconds=${2:?--time takes seconds}; shift 2 ;;
    --jobs) jobs=${2:?--jobs takes a number}; shift 2 ;;
    --work) work=${2:?--work takes a folder}; shift 2 ;;
    -h|--help) sed -n '2,14p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "fuzz-campaign.sh: unknown option $1" >&2; exit 2 ;;
    *) chosen+=("$1"); shift ;;
  esac
done
[[ "$seconds" =~ ^[0-9]+$ && "$seconds" -gt 0 ]] || { echo "fuzz-campaign.sh: --time takes a number of seconds" >&2; exit 2; }
[[ "$jobs" =~ ^[0-9]+$ && "$jobs" -gt 0 ]] || { echo "fuzz-campaign.sh: --jobs takes a number" >&2; exit 2; }
work=${work:-$build/fuzz-campaign}

if [[ ! -f "$build/CMakeCache.txt" ]]; then
  if [[ "$build" == build/fuzz ]]; then
    cmake --preset fuzz >/dev/null
  else
    echo "fuzz-campaign.sh: $build is not a configured build" >&2
    exit 2
  fi
fi
mkdir -p "$work"
cmake --build "$build" --target fuzzers >"$work/build.log" 2>&1 || { tail -n 40 "$work/build.log" >&2; exit 2; }

table="$root/fuzz/cluster/harnesses"
known=$(awk '!/^#/ && NF { print $1 }' "$table")
for name in "${chosen[@]}"; do
  grep -qx "$name" <<<"$known" || { echo "fuzz-campaign.sh: no harness $name (one of: $(echo $known))" >&2; exit 2; }
done

printf '%-28s %12s %8s %7s %8s %8s %9s\n' harness executions exec/s cov ft corpus findings
any=0
while read -r name max_len detect_leaks dictionary seeds; do
  [[ -z "$name" || "$name" == \#* ]] && continue
  if ((${#chosen[@]})) && ! printf '%s\n' "${chosen[@]}" | grep -qx "$name"; then continue; fi
  dir="$work/$name"
  mkdir -p "$dir/corpus"
  flags=(-max_len="$max_len" -detect_leaks="$detect_leaks")
  [[ "$dictionary" != - ]] && flags+=(-dict="$root/fuzz/cluster/$dictionary.dict")
  seed_dirs=()
  for seed in ${seeds//,/ }; do
    [[ "$seed" == examples ]] && seed_dirs+=("$root/examples") || seed_dirs+=("$root/fuzz/corpus/$seed")
  done
  harness="$root/$build/fuzz/$name"
  # Fork mode: the jobs' new inputs go into the first folder; a finding stops no job (-ignore_crashes),
  # it is written into the harness's folder and counted.
  (cd "$dir" && "$harness" "${flags[@]}" -fork="$jobs" -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1 \
     -max_total_time="$seconds" -artifact_prefix="$dir/" corpus "${seed_dirs[@]}" >"$dir/campaign.log" 2>&1) || true
  # The merge keeps the inputs that keep the coverage, the seeds' among them.
  rm -rf "$dir/merged" && mkdir -p "$dir/merged"
  if (cd "$dir" && "$harness" "${flags[@]}" -merge=1 merged corpus "${seed_dirs[@]}" >"$dir/merge.log" 2>&1); then
    rm -rf "$dir/corpus" && mv "$dir/merged" "$dir/corpus"
  fi
  # The fork mode's last progress line: #EXECUTIONS: cov: N ft: N corp: N exec/s N oom/timeout/crash: a/b/c ...
  last=$(grep -E '^#[0-9]+: cov: ' "$dir/campaign.log" | tail -n 1 || true)
  executions=$(sed -nE 's/^#([0-9]+): .*/\1/p' <<<"$last")
  cov=$(sed -nE 's/.* cov: ([0-9]+) .*/\1/p' <<<"$last")
  ft=$(sed -nE 's/.* ft: ([0-9]+) .*/\1/p' <<<"$last")
  rate=$(sed -nE 's/.* exec\/s ([0-9]+) .*/\1/p' <<<"$last")
  findings=$(find "$dir" -maxdepth 1 -type f \( -name 'crash-*' -o -name 'timeout-*' -o -name 'oom-*' -o -name 'leak-*' \) | wc -l)
  corpus=$(find "$dir/corpus" -type f | wc -l)
  printf '%-28s %12s %8s %7s %8s %8s %9s\n' "$name" "${executions:-?}" "${rate:-?}" "${cov:-?}" "${ft:-?}" "$corpus" "$findings"
  ((findings == 0)) || any=1
done <"$table"
echo "campaign folder: $work (the corpora, each harness's campaign.log and merge.log, any findings)"
exit "$any"
