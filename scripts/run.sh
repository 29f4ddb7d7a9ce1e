#!/usr/bin/env bash
# The main job: installs what is missing, builds SataS3Save.efi and s3sim, and runs a whole S3 cycle of
# the driver on the host platform. Any other scenario can be given: scripts/run.sh examples/ide-cycle.json
set -euo pipefail
cd "$(dirname "$0")/.."
scenario=${1:-examples/ahci-s3-cycle.json}
scripts/install-deps.sh
cmake --preset host >/dev/null
cmake --build --preset host
build/host/tools/s3sim run "$scenario"
