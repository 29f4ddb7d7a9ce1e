#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Every source file of the tree (code, build files, scripts, man pages) names its licence in its first lines,
# so that a file taken out of the tree still says under what terms it may be used.
# Usage: spdx_test.sh SOURCE_DIR
set -euo pipefail
cd "$1"
tag='SPDX-License-Identifier: BSD-2-Clause'
missing=()
while IFS= read -r f; do
  case $f in
    fuzz/corpus/*|examples/dumps/*) continue ;;
  esac
  name=${f##*/}
  case $name in
    *.cpp|*.h|*.c|*.S|*.asm|*.inc|*.cpp.in|*.h.in|CMakeLists.txt|*.cmake|*.cmake.in|*.sh|*.py|*.bash|*.fish|*.yaml|*.[1-9]|Dockerfile|.clang-format|_s3sim|harnesses|run) ;;
    *) continue ;;
  esac
  [[ $name == run && $f != .ci/run ]] && continue
  head -n 3 "$f" | grep -qF "$tag" || missing+=("$f")
done < <(git ls-files 2>/dev/null || find . -type f -not -path './build/*' -not -path './.git/*' | sed 's|^\./||')
if ((${#missing[@]})); then
  echo "FAIL: these files do not name their licence ($tag) in their first three lines:" >&2
  printf '  %s\n' "${missing[@]}" >&2
  exit 1
fi
echo "every source file names its licence"
