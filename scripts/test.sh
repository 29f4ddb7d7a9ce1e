#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# The test command: installs what is missing, builds the host preset (host module and SataS3Save.efi) and
# runs every test. `scripts/test.sh asan` does the same with AddressSanitizer and UBSan.
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:-host}
scripts/install-deps.sh
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset"
ctest --preset "$preset"
