#!/usr/bin/python3
# SPDX-License-Identifier: BSD-2-Clause
"""The JSON Schema of the scenario format against s3sim's own parser, with Debian's validator
(python3-jsonschema): every example validates, and on a table of small files the schema and s3sim agree on
what is a scenario. A file s3sim refuses before the run prints no trace, only "s3sim run: FILE: ..." on
standard error; one it takes is played and traced.

Usage: schema_test.py SCHEMA EXAMPLES_DIR S3SIM
"""
import json
import pathlib
import subprocess
import sys
import tempfile

import jsonschema

schema_path, examples_dir, s3sim = sys.argv[1:4]
schema = json.loads(pathlib.Path(schema_path).read_text())
jsonschema.Draft7Validator.check_schema(schema)
validator = jsonschema.Draft7Validator(schema)
failures = []

examples = sorted(pathlib.Path(examples_dir).glob("*.json"))
if not examples:
    failures.append(f"no examples in {examples_dir}")
for example in examples:
    for error in validator.iter_errors(json.loads(example.read_text())):
        failures.append(f"{example.name}: {'/'.join(map(str, error.absolute_path))}: {error.message}")

# Each case: a scenario, and whether it is one. The schema and the parser must give the same answer.
CASES = [
    ('{"steps": []}', True),
    ('{"$schema": "scenario.schema.json", "comment": "c", "description": "d", "image": "host", "pcd": false,'
     ' "guard": {"policy": "accept-all", "comment": "g", "refuse": [{"address": "0x30000000", "length": 16, "comment": "r"}]},'
     ' "devices": [{"at": [0, "0x1c", 0], "kind": "bridge", "comment": "b",'
     ' "registers": [{"offset": "0x1C", "width": "0x8", "value": 32, "comment": "io"}]}],'
     ' "steps": [{"load": "driver", "expect-status": "EFI_SUCCESS", "comment": "l"}, "end-of-dxe",'
     ' {"smi": "AHCI", "bridge": "00:1c.0", "controller": [1, 255, 9], "save-type": 2, "expect-status": 0},'
     ' {"smi": "UREG"}, {"smi-bytes": "41 48 43 49", "size": 4},'
     ' {"os-write": {"table-offset": 13, "bytes": "ff", "comment": "o"}},'
     ' {"expect": {"records": 0, "comment": "e"}}, {"expect": "restored"}, {"expect": {"back": "00:1c.0"}},'
     ' {"expect": {"register": {"at": "00:1c.0", "offset": 28, "width": 8, "value": 32}}},'
     ' {"expect": {"resume": "stopped"}}]}', True),
    ('{"steps": [], "devics": []}', False),
    ('{"steps": "end-of-dxe"}', False),
    ('{}', False),
    ('{"steps": [], "comment": 1}', False),
    ('{"steps": [], "$schema": 1}', False),
    ('{"image": "elf", "steps": []}', False),
    ('{"guard": "lax", "steps": []}', False),
    ('{"guard": {"polcy": "strict"}, "steps": []}', False),
    ('{"devices": [{"at": "00:20.0", "kind": "ahci"}], "steps": []}', False),
    ('{"devices": [{"at": [0, 1, 8], "kind": "ahci"}], "steps": []}', False),
    ('{"devices": [{"at": "00:01.0", "kind": "nvme"}], "steps": []}', False),
    ('{"devices": [{"at": "00:01.0", "kind": "plain", "registers": [{"offset": 0, "width": 12, "value": 0}]}], "steps": []}', False),
    ('{"devices": [{"at": "00:01.0", "kind": "plain", "registers": [{"offset": 0, "width": 8}]}], "steps": []}', False),
    ('{"devices": [{"at": "0000:00:1f.2", "kind": "ahci", "config": "3a 1f 52 a3 07 04 b0 02 31 01 06 01 00 00 00 00",'
     ' "registers": [{"offset": "0x24", "width": 32, "size": 2048}, {"offset": "0x84", "width": 32, "reset": 0,'
     ' "writable": "0xFFFFFFFC"}]}], "steps": []}', True),
    ('{"devices": [{"at": "0001:00:1f.2", "kind": "ahci"}], "steps": []}', False),
    ('{"devices": [{"at": "00:01.0", "kind": "ahci", "config": "3a 1"}], "steps": []}', False),
    ('{"devices": [{"at": "00:01.0", "kind": "ahci", "config": {"path": "d.txt"}}], "steps": []}', False),
    ('{"devices": [{"at": "00:01.0", "kind": "ahci", "registers": [{"offset": 4, "width": 16, "mask": 1}]}], "steps": []}', False),
    ('{"steps": ["end-of-dx"]}', False),
    ('{"steps": [{"smii": "AHCI"}]}', False),
    ('{"steps": [{"load": "driver", "expect": "restored"}]}', False),
    ('{"steps": [{"smi": "AHCl", "bridge": "absent", "controller": "absent"}]}', False),
    ('{"steps": [{"smi": "AHCI", "controller": "absent"}]}', False),
    ('{"steps": [{"smi": "AHCI", "bridge": [0, 256, 0], "controller": "absent"}]}', False),
    ('{"steps": [{"smi-bytes": "414"}]}', False),
    ('{"steps": [{"os-write": {"address": 0, "table-offset": 0, "bytes": "00"}}]}', False),
    ('{"steps": [{"os-write": {"address": 0}}]}', False),
    ('{"steps": [{"expect": {"records": 1, "recorded": 1}}]}', False),
    ('{"steps": [{"expect": {"recrods": 1}}]}', False),
    ('{"steps": [{"expect": {}}]}', False),
    ('{"steps": [{"expect": {"resume": "skipped"}}]}', False),
    ('{"steps": [{"expect": {"records": -1}}]}', False),
    ('{"steps": [{"expect": {"records": "12"}}]}', False),
    ('{"steps": [{"expect": {"records": "0x10000000000000000"}}]}', False),
    ('{"steps": [{"expect": {"records": "0x0000000000000000000000000001"}}]}', True),
]

with tempfile.TemporaryDirectory() as work:
    scenario = pathlib.Path(work) / "case.json"
    for text, is_scenario in CASES:
        schema_says = validator.is_valid(json.loads(text))
        scenario.write_text(text)
        run = subprocess.run([s3sim, "run", str(scenario), "-q"], capture_output=True, text=True, timeout=120)
        refused = run.returncode == 2 and run.stdout == "" and run.stderr.startswith(f"s3sim run: {scenario}: ")
        parser_says = not refused
        if schema_says != is_scenario or parser_says != is_scenario:
            failures.append(f"{text}\n  expected {'a scenario' if is_scenario else 'refused'}; schema: "
                            f"{'valid' if schema_says else 'invalid'}; s3sim: {'taken' if parser_says else 'refused'}"
                            f" ({run.stderr.strip()})")

if failures:
    print("FAIL:\n" + "\n".join(failures), file=sys.stderr)
    sys.exit(1)
print(f"the schema validates {len(examples)} examples and agrees with s3sim on {len(CASES)} cases")
