#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Mutation run, by hand (not a CI gate): makes each small change of scripts/mutants.txt to the firmware
# half in a scratch copy of the tree, builds the host preset there and runs the whole suite, and prints the
# changes that no test noticed (the survivors). docs/testing.md says, for each survivor, why no platform
# can observe it or which test now catches it.
#
#   scripts/mutate.sh [--jobs N] [--only TEXT] [--smoke] [--asan] [--keep DIR]
#     --jobs N    build and test parallelism (default 6)
#     --only TEXT run only the changes whose line contains TEXT
#     --smoke     for each survivor, also build the asan preset and run scripts/fuzz-smoke.sh
#     --asan      for each survivor, also build the asan preset and run its suite (pool redzones, UBSan)
#     --keep DIR  use DIR as the scratch copy (kept afterwards, reused by the next run)
# Exit status: 0 when the run finished (survivors or not), 1 when the unchanged tree fails its suite, 2 on
# bad arguments or a stale change (its original text no longer stands exactly once).
set -euo pipefail
cd "$(dirname "$0")/.."
exec python3 - "$@" <<'PY'
import argparse
import os
import shutil
import subprocess
import sys
import tempfile

root = os.getcwd()
parser = argparse.ArgumentParser(prog="scripts/mutate.sh")
parser.add_argument("--jobs", type=int, default=6)
parser.add_argument("--only", default=None)
parser.add_argument("--smoke", action="store_true")
parser.add_argument("--asan", action="store_true")
parser.add_argument("--keep", default=None)
args = parser.parse_args()


def load_mutants():
    mutants = []
    with open(os.path.join(root, "scripts", "mutants.txt")) as listing:
        for number, line in enumerate(listing, 1):
            line = line.rstrip("\n")
            if not line.strip() or line.lstrip().startswith("#"):
                continue
            # A dropped statement has an empty replacement: the line ends in "@@", with or without a space.
            fields = (line.rstrip() + " ").split(" @@ ")
            if len(fields) != 4:
                sys.exit(f"scripts/mutants.txt:{number}: expected FILE @@ WHAT @@ ORIGINAL @@ REPLACEMENT")
            path, what, original, replacement = (f.strip() if i < 2 else f for i, f in enumerate(fields))
            original = original.strip().replace("\\n", "\n")
            replacement = replacement.strip().replace("\\n", "\n")
            mutants.append({"line": number, "path": path, "what": what, "original": original,
                            "replacement": replacement, "text": line})
    return mutants


def run(command, cwd, log):
    with open(log, "w") as out:
        return subprocess.run(command, cwd=cwd, stdout=out, stderr=subprocess.STDOUT).returncode


def copy_tree(destination):
    files = subprocess.run(["git", "ls-files", "-co", "--exclude-standard", "-z"], cwd=root, check=True,
                           capture_output=True).stdout.split(b"\0")
    for name in files:
        if not name:
            continue
        name = name.decode()
        source = os.path.join(root, name)
        if not os.path.isfile(source):
            continue
        target = os.path.join(destination, name)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        with open(source, "rb") as a:
            data = a.read()
        old = None
        if os.path.exists(target):
            with open(target, "rb") as b:
                old = b.read()
        if old != data:  # unchanged files keep their times, so a kept build stays incremental
            with open(target, "wb") as b:
                b.write(data)
            shutil.copymode(source, target)


def suite(tree, preset, log):
    if run(["cmake", "--build", f"build/{preset}", "-j", str(args.jobs)], tree, log + ".build") != 0:
        return "stillborn"
    code = run(["ctest", "--test-dir", f"build/{preset}", "-j", str(args.jobs), "--timeout", "120",
                "--stop-on-failure", "--output-on-failure"], tree, log + ".test")
    return "killed" if code != 0 else "survived"


mutants = load_mutants()
if args.only:
    mutants = [m for m in mutants if args.only in m["text"]]
tree = args.keep or tempfile.mkdtemp(prefix="mutate.")
os.makedirs(tree, exist_ok=True)
logs = os.path.join(tree, "mutation-logs")
os.makedirs(logs, exist_ok=True)
copy_tree(tree)

stale = []
for m in mutants:
    with open(os.path.join(tree, m["path"])) as f:
        count = f.read().count(m["original"])
    if count != 1:
        stale.append((m, count))
for m, count in stale:
    print(f"stale: scripts/mutants.txt:{m['line']}: the original text stands {count} times in {m['path']}")
if stale:
    sys.exit(2)

print(f"scratch tree: {tree}")
# The image's size budgets are lifted in the scratch builds, the release build the package test makes
# included: a change that grows the image past them still faces the suite (the budget is no test of what
# the image does).
unbudgeted = ["-DSATA_S3_EFI_FILE_BUDGET=1048576", "-DSATA_S3_EFI_SMRAM_BUDGET=1048576"]
if run(["cmake", "--preset", "host", *unbudgeted], tree, os.path.join(logs, "configure")) != 0:
    sys.exit("configuring the host preset failed")
if run(["cmake", "--preset", "release", *unbudgeted], tree, os.path.join(logs, "configure-release")) != 0:
    sys.exit("configuring the release preset failed")
baseline = suite(tree, "host", os.path.join(logs, "baseline"))
if baseline != "survived":
    print(f"the unchanged tree does not pass its suite ({baseline}); see {logs}/baseline.*")
    sys.exit(1)

results = []
for index, m in enumerate(mutants, 1):
    path = os.path.join(tree, m["path"])
    with open(path) as f:
        source = f.read()
    try:
        with open(path, "w") as f:
            f.write(source.replace(m["original"], m["replacement"], 1))
        outcome = suite(tree, "host", os.path.join(logs, f"m{m['line']}"))
        if outcome == "survived" and (args.smoke or args.asan):
            if not os.path.exists(os.path.join(tree, "build", "asan", "CMakeCache.txt")):
                run(["cmake", "--preset", "asan", *unbudgeted], tree, os.path.join(logs, "configure-asan"))
        if outcome == "survived" and args.asan:
            if suite(tree, "asan", os.path.join(logs, f"m{m['line']}.asan")) == "killed":
                outcome = "killed by the asan suite"
        if outcome == "survived" and args.smoke:
            code = run(["scripts/fuzz-smoke.sh", "build/asan"], tree, os.path.join(logs, f"m{m['line']}.smoke"))
            if code != 0:
                outcome = "killed by the smoke run"
    finally:
        with open(path, "w") as f:
            f.write(source)
    results.append((m, outcome))
    print(f"[{index}/{len(mutants)}] {outcome:>24}  {m['path']}: {m['what']}", flush=True)

survivors = [m for m, outcome in results if outcome == "survived"]
stillborn = [m for m, outcome in results if outcome == "stillborn"]
print(f"\n{len(results)} changes: {len(results) - len(survivors) - len(stillborn)} caught, "
      f"{len(survivors)} survived, {len(stillborn)} did not build")
for m in survivors:
    print(f"  survivor (scripts/mutants.txt:{m['line']}): {m['path']}: {m['what']}")
for m in stillborn:
    print(f"  did not build (scripts/mutants.txt:{m['line']}): {m['path']}: {m['what']}")
if not args.keep:
    shutil.rmtree(tree, ignore_errors=True)
PY
