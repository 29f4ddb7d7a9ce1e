#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# scripts/run.sh from another directory: the scenario and the outputs named relative to the caller are the
# caller's, the default scenario is the tree's, and the build's log stays in the tree. Played in a copy of
# the script's surroundings where the set-up, cmake and s3sim are stand-ins that say how they were called.
# Usage: run_sh_test.sh SOURCE_DIR
set -euo pipefail
source_dir=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

tree=$work/tree
mkdir -p "$tree/scripts" "$tree/build/host/tools" "$tree/examples" "$work/bin" "$work/caller"
cp "$source_dir/scripts/run.sh" "$tree/scripts/run.sh"
# The stand-in set-up reads standard input, as a prompt would: it must get none of the scenario.
printf '#!/bin/sh\ncat >/dev/null\nexit 0\n' >"$tree/scripts/install-deps.sh"
printf '#!/bin/sh\necho "cmake $*"\n' >"$work/bin/cmake"
printf '#!/bin/sh\necho "cwd=$PWD"\nfor a in "$@"; do echo "arg=$a"; done\n[ "$2" != - ] || echo "stdin=$(cat)"\n' >"$tree/build/host/tools/s3sim"
chmod +x "$tree/scripts/install-deps.sh" "$work/bin/cmake" "$tree/build/host/tools/s3sim"

cd "$work/caller"
out=$(PATH="$work/bin:$PATH" bash "$tree/scripts/run.sh" my.json --report out.json 2>/dev/null)
expected=$(printf 'cwd=%s\narg=run\narg=my.json\narg=--report\narg=out.json' "$work/caller")
[[ $out == "$expected" ]] || fail "relative paths: s3sim was called as
$out
and not as
$expected"

out=$(PATH="$work/bin:$PATH" bash "$tree/scripts/run.sh" -q 2>/dev/null)
expected=$(printf 'cwd=%s\narg=run\narg=%s\narg=-q' "$work/caller" "$tree/examples/ahci-s3-cycle.json")
[[ $out == "$expected" ]] || fail "the default scenario: s3sim was called as
$out"

out=$(echo '{"steps": []}' | PATH="$work/bin:$PATH" bash "$tree/scripts/run.sh" - 2>/dev/null)
[[ $out == *$'\narg=-\nstdin={"steps": []}' ]] || fail "- is not the scenario on standard input: $out"

[[ -f $tree/build/run-build.log ]] || fail "the build's log is not in the tree"
[[ -z $(ls -A "$work/caller") ]] || fail "run.sh left files in the caller's directory: $(ls -A "$work/caller")"
echo "scripts/run.sh resolves the caller's paths from the caller's directory"
