#!/bin/bash -eu
# SPDX-License-Identifier: BSD-2-Clause
# Builds the harnesses with build.sh into a temporary $OUT, as a fuzzing cluster would but with this
# machine's clang and libFuzzer, and runs every harness found there briefly from its seed corpus with its
# options and dictionary. Exits non-zero when the build fails, a harness is missing or a run finds anything.
here=$(cd "$(dirname "$0")" && pwd)
top=$(mktemp -d "${TMPDIR:-/tmp}/sata-s3-cluster-check.XXXXXX")
trap 'rm -rf "$top"' EXIT
export OUT="$top/out" WORK="$top/work"
export CC=${CC_FOR_CHECK:-clang} CXX=${CXX_FOR_CHECK:-clang++}
# Flags of the kind a service passes for an AddressSanitizer build with libFuzzer.
export CFLAGS="-O1 -fno-omit-frame-pointer -gline-tables-only -fsanitize=address -fsanitize-address-use-after-scope -fsanitize=fuzzer-no-link"
export CXXFLAGS="$CFLAGS"
export LIB_FUZZING_ENGINE="-fsanitize=fuzzer"
"$here/build.sh" >"$top/build.log" 2>&1 || { tail -n 40 "$top/build.log"; exit 1; }
rm -rf "$WORK"  # a runner has $OUT alone

failed=0
while read -r name max_len detect_leaks dictionary seeds; do
  [[ -z "$name" || "$name" == \#* ]] && continue
  for file in "$name" "${name}_seed_corpus.zip" "$name.options"; do
    [[ -f "$OUT/$file" ]] || { echo "check.sh: $OUT/$file is missing"; failed=1; }
  done
  [[ -x "$OUT/$name" ]] || continue
  # The options file as a runner reads it: every key = value of its [libfuzzer] section, as -key=value.
  flags=()
  while IFS=' =' read -r key value; do
    [[ -n "$key" && "$key" != \[* ]] && flags+=("-$key=$value")
  done <"$OUT/$name.options"
  mkdir -p "$top/run/$name/seeds" "$top/run/$name/corpus"
  (cd "$top/run/$name/seeds" && unzip -q "$OUT/${name}_seed_corpus.zip")
  # From a folder of its own, with the environment of a runner: nothing of the build tree but $OUT.
  if ! (cd "$OUT" && env -i PATH=/usr/bin:/bin "$OUT/$name" "${flags[@]}" -runs=200 -seed=1 \
        -artifact_prefix="$top/run/$name/" "$top/run/$name/corpus" "$top/run/$name/seeds" >"$top/run/$name.log" 2>&1); then
    echo "check.sh: $name failed:"; tail -n 30 "$top/run/$name.log"; failed=1
  else
    echo "$name: $(grep -E '^Done|DONE' "$top/run/$name.log" | tail -n 1)"
  fi
done <"$here/harnesses"
exit "$failed"
