#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Deterministic counts: the instructions of one "AHCI" request after SMM ready-to-lock, per request and
# per record, on the host module and on SataS3Save.efi, and of one resume of a full table, per replayed
# record, counted by valgrind's callgrind.
#
#   scripts/callgrind.sh            counts for both images
#   scripts/callgrind.sh --top      the same, then where the host module's instructions go, by function
#
# Only the requests themselves are collected (sata_s3_count's SataS3CountMeasuredRequests): the SMM core's
# dispatch, the buffer guard and the module. The floor is a request whose command word the driver does not
# know (dispatch and guard only); the capture's own cost per record is (request - floor) / 9. The
# conforming floor (bench/ConformingFloor.h: that SMI, then the reads, stores and lookups the request must
# make, as straight-line code) is what the request is measured against: "x conforming" is request / floor.
# The resume (sata_s3_count --resume, SataS3CountMeasuredResumes) is the platform's resume path over a table
# filled after exit boot services: the LockBox walk, the in-place restores, the replay and the report each
# resume returns and frees; its figure is divided by the records one resume replays.
#
# BUILD_DIR (default build/release) chooses the build directory; REQUESTS (default 10) how many requests
# are averaged (each request after the lock costs the same); RESUMES (default 3) how many resumes.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "${here}"
build_dir="${BUILD_DIR:-build/release}"
requests="${REQUESTS:-10}"
resumes="${RESUMES:-3}"
records_per_request=9

if ! command -v valgrind >/dev/null 2>&1; then
  echo "callgrind.sh: valgrind is not installed (apt-get install valgrind)" >&2
  exit 1
fi
if [[ "${build_dir}" == "build/release" ]]; then
  cmake --preset release >/dev/null
else
  cmake --preset release -B "${build_dir}" >/dev/null
fi
cmake --build "${build_dir}" --target sata_s3_count >/dev/null

count="${build_dir}/bench/sata_s3_count"
work="$(mktemp -d)"
trap 'rm -rf "${work}"' EXIT

# Instructions collected in one run.
instructions() {
  local image="$1" command="$2" out="${work}/$1-$2.callgrind" measured=SataS3CountMeasuredRequests
  [[ "${command}" == floor* ]] && measured=SataS3CountMeasuredFloor
  valgrind --tool=callgrind --toggle-collect="${measured}" --callgrind-out-file="${out}" \
    "${count}" --image "${image}" --command "${command}" --requests "${requests}" >"${work}/$1-$2.log" 2>&1 || {
    echo "callgrind.sh: sata_s3_count --image ${image} --command ${command} failed:" >&2
    cat "${work}/$1-$2.log" >&2
    exit 1
  }
  awk '/^(summary|totals):/ { print $2; exit }' "${out}"
}

printf '%-6s %14s %12s %14s %18s %18s %14s %18s %14s\n' image "per request" "per record" "floor" "capture/record" \
  "conforming floor" "x conforming" "minimal floor" "x minimal"
for image in host efi; do
  ahci=$(instructions "${image}" ahci)
  floor=$(instructions "${image}" unknown)
  conforming=$(instructions "${image}" floor)
  minimal=$(instructions "${image}" floor-minimal)
  awk -v image="${image}" -v ahci="${ahci}" -v floor="${floor}" -v conforming="${conforming}" -v n="${requests}" \
    -v minimal="${minimal}" -v r="${records_per_request}" \
    'BEGIN { printf "%-6s %14.0f %12.0f %14.0f %18.0f %18.0f %14.2f %18.0f %14.2f\n", image, ahci / n, ahci / n / r,
             floor / n, (ahci - floor) / n / r, conforming / n, ahci / conforming, minimal / n, ahci / minimal }'
done
echo "(instructions, the mean of ${requests} requests; callgrind $(valgrind --version | sed 's/valgrind-//'))"

# The resume of a full table, per replayed record.
echo
printf '%-6s %14s %12s %14s\n' image "per resume" "records" "per record"
for image in host efi; do
  out="${work}/${image}-resume.callgrind"
  log="${work}/${image}-resume.log"
  valgrind --tool=callgrind --toggle-collect=SataS3CountMeasuredResumes --callgrind-out-file="${out}" \
    "${count}" --image "${image}" --resume --requests "${resumes}" >"${log}" 2>&1 || {
    echo "callgrind.sh: sata_s3_count --image ${image} --resume failed:" >&2
    cat "${log}" >&2
    exit 1
  }
  total=$(awk '/^(summary|totals):/ { print $2; exit }' "${out}")
  records=$(sed -n 's/.* \([0-9][0-9]*\) records replayed each.*/\1/p' "${log}")
  awk -v image="${image}" -v total="${total}" -v n="${resumes}" -v r="${records}" \
    'BEGIN { printf "%-6s %14.0f %12d %14.0f\n", image, total / n, r, total / n / r }'
done
echo "(instructions, the mean of ${resumes} resumes of a full table)"

if [[ "${1:-}" == "--top" ]]; then
  echo
  echo "Host module, self instructions by function (${requests} requests):"
  callgrind_annotate "${work}/host-ahci.callgrind" 2>/dev/null |
    awk '/^-+$/ { rule++ } rule >= 3 && /\[/ { print }' | head -20
  echo
  echo "Resume of a full table, self instructions by function (${resumes} resumes):"
  callgrind_annotate "${work}/efi-resume.callgrind" 2>/dev/null |
    awk '/^-+$/ { rule++ } rule >= 3 && /\[/ { print }' | head -20
fi
