#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# The main job: installs what is missing, builds SataS3Save.efi and s3sim, and runs a scenario on the host
# platform, by default a whole S3 cycle of the driver. A first argument that is not an option names another
# scenario (- for standard input); every other argument goes on to `s3sim run`:
#   scripts/run.sh examples/ide-cycle.json --image host --report run.json
# s3sim runs in the caller's directory, so relative paths of the scenario and the outputs are the caller's.
# Standard output carries s3sim's output alone: what the set-up and the build print goes to
# build/run-build.log in the tree, and to standard error as well when they fail.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
scenario=$root/examples/ahci-s3-cycle.json
if (($#)) && [[ $1 == - || $1 != -* ]]; then
  scenario=$1
  shift
fi
mkdir -p "$root/build"
log=$root/build/run-build.log
echo "scripts/run.sh: building the host preset (log: $log)" >&2
# The build reads nothing of standard input, which may carry the scenario.
if ! (cd "$root" && scripts/install-deps.sh && cmake --preset host && cmake --build --preset host) </dev/null >"$log" 2>&1; then
  cat "$log" >&2
  echo "scripts/run.sh: the set-up or the build failed; see above or $log" >&2
  exit 2
fi
exec "$root/build/host/tools/s3sim" run "$scenario" "$@"
