#!/usr/bin/env bash
# Builds the Debian package from a configured and built tree, unpacks it under an empty root and runs
# an installed example from there with the installed s3sim, which must find its images inside that root.
# Usage: package_test.sh BUILD_DIR
set -euo pipefail
build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

cpack --config "$build/CPackConfig.cmake" -B "$work/package" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log" >&2; fail "cpack did not build the package"; }
debs=("$work"/package/s3sim_*_amd64.deb)
[[ -f ${debs[0]} ]] || fail "no s3sim_*_amd64.deb in $work/package"
deb=${debs[0]}
[[ $(dpkg-deb -f "$deb" Package) == s3sim ]] || fail "the package is not named s3sim"
dpkg-deb -f "$deb" Depends | grep -q libstdc++ || fail "the package does not depend on the C++ runtime"

root=$work/root
dpkg -x "$deb" "$root"
for file in usr/bin/s3sim usr/lib/s3sim/SataS3Save.efi usr/lib/s3sim/SataS3SaveHost.so \
            usr/share/man/man1/s3sim.1.gz usr/share/doc/s3sim/scenario.md \
            usr/share/doc/s3sim/examples/ahci-s3-cycle.json; do
  [[ -f $root/$file ]] || fail "the package does not install /$file"
done

# The man page formats without a warning and carries the version of the s3sim it comes with.
version=$("$root/usr/bin/s3sim" --version | head -1)
zcat "$root/usr/share/man/man1/s3sim.1.gz" | grep -q "^\.TH S3SIM 1 .*\"$version\"" ||
  fail "the man page does not name the version $version"
warnings=$(MANWIDTH=80 man --warnings -l "$root/usr/share/man/man1/s3sim.1.gz" 2>&1 >/dev/null)
[[ -z $warnings ]] || fail "man --warnings: $warnings"

# Both images come from the unpacked root: the trace names the host module's path.
example=$root/usr/share/doc/s3sim/examples/ahci-s3-cycle.json
"$root/usr/bin/s3sim" run "$example" >"$work/efi.txt" || { cat "$work/efi.txt" >&2; fail "the installed example failed"; }
grep -q "^result: every step ran and every expectation held (exit 0)" "$work/efi.txt" || fail "no passing result line"
"$root/usr/bin/s3sim" run "$example" --image host -v >"$work/host.txt" ||
  { cat "$work/host.txt" >&2; fail "the installed example failed with the host module"; }
grep -qF "host module $root/usr/lib/s3sim/SataS3SaveHost.so" "$work/host.txt" ||
  fail "the installed s3sim did not load the host module from its own root"
echo "package $(basename "$deb") installs under an empty root and runs ahci-s3-cycle.json from there"
