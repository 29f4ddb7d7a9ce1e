#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# The shell completions of s3sim: in bash and fish, what a user gets after "s3sim ", "s3sim run --im",
# "--image ", "--color=" and a scenario's name; zsh's script parses; and every long option s3sim's own
# help lists is offered by all three, so the completions cannot fall behind the tool.
# Usage: completion_test.sh S3SIM COMPLETIONS_DIR
set -euo pipefail
s3sim=$1
completions=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

mkdir -p "$work/files/examples"
touch "$work/files/cycle.json" "$work/files/notes.txt" "$work/files/table.bin"
cd "$work/files"

# bash: the words typed so far, the completions offered (one a line, sorted).
bash_offers() {
  bash -c 'source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _s3sim
           printf "%s\n" "${COMPREPLY[@]}" | sort' _ "$completions/s3sim.bash" "$@"
}
expect_bash() {
  local want=$1
  shift
  local got
  got=$(bash_offers "$@")
  [[ $got == "$want" ]] || fail "bash, after '$*': offered
$got
and not
$want"
}
expect_bash $'--help\n--version\ndecode\nhelp\nimport\nrun' s3sim ""
expect_bash "run" s3sim ru
expect_bash "--image" s3sim run --im
expect_bash $'efi\nexamples' s3sim run --image e
expect_bash $'cycle.json\nefi\nexamples\nhost\nnotes.txt\ntable.bin' s3sim run --image ''
expect_bash $'always\nauto' s3sim run --color a
expect_bash $'always\nauto' s3sim run --color = a
expect_bash $'cycle.json\nexamples' s3sim run ""
expect_bash $'--json' s3sim decode --j
expect_bash $'decode' s3sim help d
bash -c 'source "$1"; complete -p s3sim' _ "$completions/s3sim.bash" | grep -q -- "-F _s3sim s3sim" ||
  fail "bash: the completion is not registered for s3sim"

# fish: its own completion query.
fish_offers() { fish -c "source '$completions/s3sim.fish'; complete -C '$1'" | cut -f1 | sort; }
[[ $(fish_offers "s3sim ") == $'decode\nhelp\nimport\nrun' ]] || fail "fish, after 's3sim ': $(fish_offers "s3sim ")"
[[ $(fish_offers "s3sim run --color=") == $'--color=always\n--color=auto\n--color=never' ]] ||
  fail "fish, after '--color=': $(fish_offers "s3sim run --color=")"
fish_offers "s3sim run --image " | grep -qx efi || fail "fish: --image does not offer efi"
fish_offers "s3sim run cy" | grep -qx cycle.json || fail "fish: no scenario file offered"

zsh -n "$completions/_s3sim" || fail "zsh cannot parse _s3sim"

# Every long option of the tool's help is in every completion.
options=$({ "$s3sim" help run; "$s3sim" help decode; "$s3sim" help import; } | grep -oE -- '--[a-z][a-z-]+' | sort -u)
[[ -n $options ]] || fail "no options in s3sim's help"
for file in s3sim.bash _s3sim s3sim.fish; do
  for option in $options; do
    spelled=$option
    [[ $file == s3sim.fish ]] && spelled="-l ${option#--}"
    grep -qF -- "$spelled" "$completions/$file" || fail "$file does not offer $option"
  done
done
echo "the completions offer every command and option, in bash and fish, and zsh's script parses"
