#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Installs the Debian packages the build, the tests, the fuzzers and the benchmarks need, when missing:
# dpkg-dev (dpkg-shlibdeps), man-db and groff-base for the Debian package and its man page, bsdutils for
# script(1), which gives the colour test a terminal, chromium and python3-pil for the test of the HTML page
# in a browser, python3-jsonschema for the test of the scenario schema, zsh and fish for the tests of the
# shell completions, pciutils (lspci) for the test that reads a real function's configuration both ways,
# zip and unzip for the seed corpora of the fuzzing-cluster build and its test.
set -euo pipefail

packages=(
  cmake ninja-build clang lld llvm libclang-rt-14-dev binutils
  libgtest-dev libgmock-dev libbenchmark-dev libfmt-dev libcli11-dev nlohmann-json3-dev
  python3 python3-pefile valgrind pkg-config libcapstone-dev
  dpkg-dev man-db groff-base gzip bsdutils chromium python3-pil python3-jsonschema zsh fish pciutils zip unzip
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${missing[@]}"
fi
