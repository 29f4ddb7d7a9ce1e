#!/bin/bash -eu
# SPDX-License-Identifier: BSD-2-Clause
# Builds every fuzz harness as a continuous-fuzzing service builds a project: compilers and flags from the
# environment ($CC, $CXX, $CFLAGS, $CXXFLAGS, $LIB_FUZZING_ENGINE) and everything a harness needs in $OUT:
#   $OUT/NAME                   the harness
#   $OUT/NAME_seed_corpus.zip   its seed corpus
#   $OUT/NAME.options           its libFuzzer options (max_len, detect_leaks)
#   $OUT/NAME.dict              its dictionary, where it has one
#   $OUT/SataS3SaveFuzzHost.so, $OUT/SataS3Save.efi   the driver images the harnesses load, found beside them
#   $OUT/lib/                   the shared libraries the harnesses link that a runner may lack (found through
#                               the harnesses' RPATH)
# $SRC (default: the repository holding this script) is the source tree, $WORK (default: a new temporary
# folder) the build folder.
#   CC=clang CXX=clang++ CFLAGS=... CXXFLAGS=... LIB_FUZZING_ENGINE=-fsanitize=fuzzer OUT=/out fuzz/cluster/build.sh
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
: "${OUT:?OUT names the folder the harnesses go to}"
: "${CC:?}" "${CXX:?}" "${LIB_FUZZING_ENGINE:?}"
CFLAGS=${CFLAGS:-}
CXXFLAGS=${CXXFLAGS:-}
work=${WORK:-$(mktemp -d "${TMPDIR:-/tmp}/sata-s3-fuzz-build.XXXXXX")}
mkdir -p "$OUT" "$work"

# The platform links the distribution's C++ libraries (fmt, Capstone), built against libstdc++: a
# -stdlib=libc++ in the service's flags would not link with them, so it is taken out.
CXXFLAGS=${CXXFLAGS//-stdlib=libc++/}

# The build's own sanitizers (AddressSanitizer and UBSan) and coverage counters come with the fuzz
# configuration; the service's flags are added to every host compile, the engine to every harness link.
cmake -S "$src" -B "$work/build" -G Ninja \
  -DCMAKE_C_COMPILER="$CC" -DCMAKE_CXX_COMPILER="$CXX" -DCMAKE_ASM_COMPILER="$CC" \
  -DCMAKE_C_FLAGS="$CFLAGS" -DCMAKE_CXX_FLAGS="$CXXFLAGS" \
  -DCMAKE_EXE_LINKER_FLAGS="-Wl,-rpath,\$ORIGIN/lib" \
  -DSATA_S3_SANITIZE=ON -DSATA_S3_FUZZ=ON -DSATA_S3_FUZZING_ENGINE="$LIB_FUZZING_ENGINE" >"$work/configure.log"
cmake --build "$work/build" --target fuzzers

mkdir -p "$OUT/lib"
cp "$work/build/fuzz/SataS3SaveFuzzHost.so" "$work/build/SataS3Save.efi" "$OUT/"
while read -r name max_len detect_leaks dictionary seeds; do
  [[ -z "$name" || "$name" == \#* ]] && continue
  cp "$work/build/fuzz/$name" "$OUT/$name"
  printf '[libfuzzer]\nmax_len = %s\ndetect_leaks = %s\n' "$max_len" "$detect_leaks" >"$OUT/$name.options"
  if [[ "$dictionary" != - ]]; then
    cp "$here/$dictionary.dict" "$OUT/$name.dict"
    printf 'dict = %s.dict\n' "$name" >>"$OUT/$name.options"
  fi
  rm -f "$OUT/${name}_seed_corpus.zip"
  for seed in ${seeds//,/ }; do
    folder="$src/fuzz/corpus/$seed"
    [[ "$seed" == examples ]] && folder="$src/examples"
    (cd "$folder" && zip -q -j -r "$OUT/${name}_seed_corpus.zip" .)
  done
  # The libraries the harness links from outside the C and C++ runtimes, beside it for a runner without them.
  ldd "$OUT/$name" | awk '$3 ~ /^\// { print $3 }' | grep -E '/lib(capstone|fmt)[.]' | while read -r lib; do
    cp -L "$lib" "$OUT/lib/"
  done
done <"$here/harnesses"
echo "build.sh: $(grep -cvE '^(#|$)' "$here/harnesses") harnesses in $OUT"
