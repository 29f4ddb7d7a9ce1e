#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# The Debian package and `cmake --install`, made as the README says: the release preset configured and built
# (only what the package holds, to keep the test short), `cpack --preset deb`. The package is checked as a
# package (name, maintainer, dependencies, no maintainer scripts, stripped binaries, the licence), unpacked
# under an empty root, and run from there: the examples with both images, and every command and link of
# the installed docs and man pages where they are installed. Then `cmake --install` under a prefix of its
# own, run from there.
# Usage: package_test.sh SOURCE_DIR
set -euo pipefail
source_dir=$1
release=$source_dir/build/release
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }
logged() {
  local log=$1
  shift
  "$@" >"$log" 2>&1 || { cat "$log" >&2; fail "$* failed"; }
}

cd "$source_dir"
logged "$work/configure.log" cmake --preset release
logged "$work/build.log" cmake --build --preset release --target s3sim_installed_files
rm -f "$release"/package/s3sim_*_amd64.deb
logged "$work/cpack.log" cpack --preset deb
debs=("$release"/package/s3sim_*_amd64.deb)
[[ -f ${debs[0]} ]] || fail "no s3sim_*_amd64.deb in $release/package"
deb=${debs[0]}

# The control file: a named maintainer with an address, the runtime it needs, and no maintainer scripts
# (nothing in the package is a library the dynamic linker's cache must learn of).
[[ $(dpkg-deb -f "$deb" Package) == s3sim ]] || fail "the package is not named s3sim"
dpkg-deb -f "$deb" Depends | grep -q libstdc++ || fail "the package does not depend on the C++ runtime"
maintainer=$(dpkg-deb -f "$deb" Maintainer)
[[ $maintainer =~ ^The\ SataS3Save\ authors\ \<[^@\ \<\>]+@[^@\ \<\>]+\>$ && $maintainer != *localhost* ]] ||
  fail "the maintainer field is not a name and an address: $maintainer"
control=$(dpkg-deb --ctrl-tarfile "$deb" | tar -t | sed 's|^\./||' | grep -v '^$' | sort | tr '\n' ' ')
[[ $control == "control md5sums " ]] || fail "the control archive holds more than control and md5sums: $control"

root=$work/root
dpkg -x "$deb" "$root"
for file in usr/bin/s3sim usr/libexec/s3sim/SataS3Save.efi usr/libexec/s3sim/SataS3SaveHost.so \
            usr/share/man/man1/s3sim.1.gz usr/share/man/man5/s3sim-scenario.5.gz \
            usr/share/doc/s3sim/scenario.md usr/share/doc/s3sim/copyright \
            usr/share/doc/s3sim/examples/ahci-s3-cycle.json usr/share/s3sim/scenario.schema.json \
            usr/share/bash-completion/completions/s3sim usr/share/zsh/vendor-completions/_s3sim \
            usr/share/fish/vendor_completions.d/s3sim.fish; do
  [[ -f $root/$file ]] || fail "the package does not install /$file"
done
for binary in usr/bin/s3sim usr/libexec/s3sim/SataS3SaveHost.so; do
  ! readelf -S "$root/$binary" | grep -qE '\.symtab|\.debug_' || fail "/$binary is not stripped"
done
grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' "$root/usr/share/doc/s3sim/copyright" &&
  grep -q '^License: BSD-2-Clause' "$root/usr/share/doc/s3sim/copyright" ||
  fail "the copyright file does not give the BSD-2-Clause licence in Debian's form"

# The man pages format without a warning, carry the version of the s3sim they come with, and point at each
# other.
s3sim=$root/usr/bin/s3sim
version=$("$s3sim" --version | head -1)
for page in man1/s3sim.1.gz man5/s3sim-scenario.5.gz; do
  zcat "$root/usr/share/man/$page" | grep -q "^\.TH S3SIM[A-Z-]* [15] .*\"$version\"" ||
    fail "$page does not name the version $version"
  warnings=$(MANWIDTH=80 man --warnings -l "$root/usr/share/man/$page" 2>&1 >/dev/null)
  [[ -z $warnings ]] || fail "man --warnings $page: $warnings"
done
MANWIDTH=80 man -l "$root/usr/share/man/man1/s3sim.1.gz" 2>/dev/null | grep -A2 '^SEE ALSO' | grep -q 's3sim-scenario(5)' ||
  fail "s3sim(1) has no SEE ALSO naming s3sim-scenario(5)"

# Both images come from the unpacked root: the trace names the host module's path.
example=$root/usr/share/doc/s3sim/examples/ahci-s3-cycle.json
"$s3sim" run "$example" >"$work/efi.txt" || { cat "$work/efi.txt" >&2; fail "the installed example failed"; }
grep -q "^result: every step ran and every expectation held (exit 0)" "$work/efi.txt" || fail "no passing result line"
"$s3sim" run "$example" --image host -v >"$work/host.txt" ||
  { cat "$work/host.txt" >&2; fail "the installed example failed with the host module"; }
grep -qF "host module $root/usr/libexec/s3sim/SataS3SaveHost.so" "$work/host.txt" ||
  fail "the installed s3sim did not load the host module from its own root"

# Every relative link of the installed scenario.md names a file that is installed.
doc=$root/usr/share/doc/s3sim/scenario.md
links=$(grep -oE '\]\([^)]+\)' "$doc" | sed -E 's/^\]\(//; s/\)$//; s/#.*//' | grep -vE '^(https?:|$)' | sort -u)
[[ -n $links ]] || fail "no links found in the installed scenario.md"
for link in $links; do
  [[ -e $(dirname "$doc")/$link ]] || fail "the installed scenario.md links to $link, which is not installed"
done

# Every command of the installed docs runs as printed, the installed paths taken under the unpacked root:
# the shell blocks of scenario.md and the examples of both man pages (their scenario played too).
commands=$work/commands
mkdir -p "$commands"
under_root() { sed -E "s|/usr/|$root/usr/|g; s|^s3sim |$s3sim |"; }
run_commands() {
  local what=$1 line
  while IFS= read -r line; do
    [[ -n $line ]] || continue
    (cd "$commands" && eval "$(under_root <<<"$line")") >"$work/command.txt" 2>&1 ||
      { cat "$work/command.txt" >&2; fail "$what: '$line' failed"; }
  done
}
awk '/^```sh$/ { block = 1; next } /^```$/ { block = 0 } block && /^s3sim / { print }' "$doc" >"$work/doc-commands"
[[ -s $work/doc-commands ]] || fail "no s3sim command in the installed scenario.md"
run_commands scenario.md <"$work/doc-commands"
zcat "$root/usr/share/man/man1/s3sim.1.gz" |
  awk '/^\.SH EXAMPLES/ { examples = 1 } /^\.SH / && !/EXAMPLES/ { examples = 0 }
       examples && /^\.nf/ { block = 1; next } /^\.fi/ { block = 0 } examples && block { print }' |
  sed -e 's/\\-/-/g' | sed -e ':a' -e '/\\e$/N; s/\\e\n//; ta' >"$work/man-commands"
[[ -s $work/man-commands ]] || fail "no command in the EXAMPLES of s3sim(1)"
run_commands "s3sim(1)" <"$work/man-commands"
zcat "$root/usr/share/man/man5/s3sim-scenario.5.gz" |
  awk '/^\.SH EXAMPLE/ { example = 1 } example && /^\.nf/ { block = 1; next } /^\.fi/ { block = 0; example = 0 }
       block { print }' | sed -e 's/\\-/-/g' >"$work/man-example.json"
"$s3sim" run "$work/man-example.json" >"$work/man-example.txt" ||
  { cat "$work/man-example.txt" >&2; fail "the EXAMPLE of s3sim-scenario(5) does not run"; }

# cmake --install under a prefix of its own: the same tree, the docs' commands naming that prefix.
prefix=$work/prefix
logged "$work/install.log" cmake --install "$release" --prefix "$prefix"
"$prefix/bin/s3sim" run "$prefix/share/doc/s3sim/examples/ahci-s3-cycle.json" -q >"$work/prefix.txt" ||
  { cat "$work/prefix.txt" >&2; fail "s3sim installed under $prefix failed"; }
grep -qF "s3sim run $prefix/share/doc/s3sim/examples/ahci-s3-cycle.json" "$prefix/share/doc/s3sim/scenario.md" ||
  fail "the scenario.md installed under $prefix does not name that prefix's examples"
[[ -f $prefix/share/bash-completion/completions/s3sim ]] || fail "cmake --install left out the bash completion"
echo "package $(basename "$deb") and cmake --install: installed, run, and every installed command and link works"
