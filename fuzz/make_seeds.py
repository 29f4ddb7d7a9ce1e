#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause
"""Writes the seed corpora of the fuzz harnesses into fuzz/corpus/ (run from anywhere)."""
import json
import os
import random
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def write(kind, name, data):
    folder = os.path.join(HERE, "corpus", kind)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as out:
        out.write(data)


def command(signature, bridge, controller, save_type, reserved=(0, 0)):
    return (signature + bytes([reserved[0]]) + bytes(bridge) + bytes([reserved[1]]) + bytes(controller)
            + bytes([save_type]))


# SMI messages: each command, each save type, absent and wide locations, short and long buffers.
BRIDGE, AHCI, IDE, ABSENT = (0x00, 0x1C, 0x00), (0x02, 0x00, 0x00), (0x00, 0x1F, 0x02), (0xFF, 0xFF, 0xFF)
write("smi", "ahci-pci", command(b"AHCI", BRIDGE, AHCI, 1))
write("smi", "ahci-mem", command(b"AHCI", BRIDGE, AHCI, 2))
write("smi", "ahci-no-bridge", command(b"AHCI", ABSENT, AHCI, 1))
write("smi", "ahci-no-controller", command(b"AHCI", BRIDGE, ABSENT, 1))
write("smi", "ide-pci", command(b"IDE0", BRIDGE, IDE, 1))
write("smi", "ide-mem", command(b"IDE0", BRIDGE, ABSENT, 2))
write("smi", "ide-no-bridge", command(b"IDE0", ABSENT, IDE, 1))
write("smi", "wide-location", command(b"AHCI", (0x03, 0x21, 0x09), AHCI, 1))
write("smi", "bad-save-type", command(b"AHCI", BRIDGE, AHCI, 7))
write("smi", "reserved-bytes", command(b"IDE0", BRIDGE, IDE, 1, reserved=(0xA5, 0x5A)))
write("smi", "ureg", b"UREG")
write("smi", "lower-case", command(b"ahci", BRIDGE, AHCI, 1))
write("smi", "short-ahci", command(b"AHCI", BRIDGE, AHCI, 1)[:12])
write("smi", "long-ide", command(b"IDE0", BRIDGE, IDE, 1) + bytes(19))
write("smi", "three-bytes", b"AHC")


# Boot-script tables: closed and open tables, every record kind and width, and a few broken ones.
def header(table_length):
    return struct.pack("<HBHII", 0x00AA, 13, 1, table_length, 0)


def write_record(opcode, width, address, data, count=1):
    return struct.pack("<HBIIQ", opcode, 19 + len(data), width, count, address) + data


TERMINATE = struct.pack("<HB", 0x00FF, 3)


def closed(*records):
    body = b"".join(records)
    return header(13 + len(body) + 3) + body + TERMINATE


pci_byte = write_record(4, 0, 0x001C0004, b"\x07")
pci_word = write_record(4, 1, 0x02000092, b"\x34\x12")
pci_dword = write_record(4, 2, 0x02000024, b"\x00\x00\x10\xFE")
mem_dword = write_record(2, 2, 0x60200024, b"\x00\x00\x10\xFE")
mem_qword = write_record(2, 3, 0x10001000, bytes(range(8)))
fifo = write_record(2, 4, 0x10002000, b"\x01\x02\x03", count=3)
fill = write_record(2, 10, 0x10003000, b"\xAA\xBB\xCC\xDD", count=4)
write("boot-script", "empty-closed", closed())
write("boot-script", "driver-records", closed(pci_byte, pci_word, pci_dword, mem_dword))
write("boot-script", "wide-records", closed(mem_qword, fifo, fill))
write("boot-script", "open-table", header(0) + pci_byte + pci_word)
write("boot-script", "length-past-end", header(0x4000) + pci_byte + TERMINATE)
write("boot-script", "record-length-zero", header(0) + struct.pack("<HB", 4, 0))
write("boot-script", "into-smram", closed(write_record(2, 2, 0x20000000, bytes(4))))
write("boot-script", "wide-pci-address", closed(write_record(4, 0, 0x03210904, b"\x01")))


# Record lists for the structure-aware replay harness, which reads its input as a sequence of choices
# (kind, width, count, location, data): a few fixed pseudo-random lists of different lengths.
for length in (24, 96, 400, 1600):
    write("boot-records", "list-%d" % length, random.Random(length).randbytes(length))


# SMI state harness inputs (fuzz/SmiStateFuzzer.cpp): phase, guard, devices, fullness, guard parameter,
# then operations. One seed per phase and guard with every device present, each running an "AHCI", an
# "IDE0", a memory-write "AHCI" and a raw message, then the next phase and an S3 cycle; seeds with a table
# filled down to no room for a record; seeds with each event out of order.
AHCI_REQUEST = bytes([1, 0, 0x08])      # structured request: "AHCI", save type 1, bridge and AHCI function
IDE_REQUEST = bytes([1, 1, 0x10])       # "IDE0", save type 1, bridge and IDE function
MEMORY_REQUEST = bytes([1, 8, 0x08])    # "AHCI", save type 2
WIDE_REQUEST = bytes([1, 0, 0x20])      # "AHCI" at bus 3, device 0x21, function 9 for the bridge
RAW_REQUEST = bytes([0, 6]) + b"ahci\x00\x00"
NEXT_PHASE, ANY_EVENT, S3_CYCLE = bytes([5]), 6, bytes([7])
requests = AHCI_REQUEST + IDE_REQUEST + MEMORY_REQUEST + WIDE_REQUEST + RAW_REQUEST
for phase in range(6):
    for guard in range(6):
        for parameter in (0x00, 0x93):
            write("smi-state", "phase%d-guard%d-%02x" % (phase, guard, parameter),
                  bytes([phase, guard, 7, 0, parameter]) + requests + NEXT_PHASE + requests + S3_CYCLE + requests)
for phase in (2, 3, 4):
    for fullness in (240, 244, 255):
        write("smi-state", "full-phase%d-%d" % (phase, fullness),
              bytes([phase, 0, 7, fullness, 0]) + requests + IDE_REQUEST + requests + S3_CYCLE + requests)
for first in range(6):
    for second in range(6):
        write("smi-state", "events-%d-%d" % (first, second),
              bytes([0, 0, 7, 0, 0]) + requests + bytes([ANY_EVENT, first]) + requests + bytes([ANY_EVENT, second]) +
              requests + bytes([ANY_EVENT, 3]) + requests + S3_CYCLE + requests)
for devices in range(8):
    write("smi-state", "devices-%d" % devices, bytes([3, 0, devices, 0, 0]) + requests + S3_CYCLE + requests)


# Table writer harness inputs (fuzz/TableWriterFuzzer.cpp): a request count, the commands (as above),
# then writer decisions taken access by access: none, every one, every other, and runs of page rewrites.
for name, count, commands, decisions in (
        ("quiet", 0, AHCI_REQUEST[1:], b"\x00" * 64),
        ("every-access", 1, AHCI_REQUEST[1:] + IDE_REQUEST[1:], b"\x01\x40\xa5" * 64),
        ("every-other", 2, AHCI_REQUEST[1:] + MEMORY_REQUEST[1:] + IDE_REQUEST[1:], b"\x00\x21\x3f\x5a" * 48),
        ("page-runs", 3, (AHCI_REQUEST[1:] + IDE_REQUEST[1:]) * 2, b"\x03\x10\xff" * 64)):
    write("table-writer", name, bytes([count]) + commands + decisions)


# Scenario files: a small whole cycle, raw messages and operating-system writes.
def scenario(name, value):
    write("scenario", name + ".json", json.dumps(value, indent=1).encode())


scenario("cycle", {
    "image": "host", "guard": "strict",
    "devices": [{"at": "00:1c.0", "kind": "bridge"}, {"at": "02:00.0", "kind": "ahci",
                                                       "registers": [{"offset": "0x24", "width": 4,
                                                                      "value": "0xfe100000"}]}],
    "steps": [{"smi": "AHCI", "bridge": "00:1c.0", "controller": "02:00.0", "expect": "success"},
              {"phase": "end-of-dxe"}, {"phase": "dxe-smm-ready-to-lock"}, {"phase": "smm-ready-to-lock"},
              {"smi": "IDE0", "bridge": "00:1c.0", "controller": "absent", "save-type": 2},
              {"phase": "exit-boot-services"}, {"phase": "s3-suspend"}, {"phase": "s3-resume"},
              {"phase": "end-of-s3-resume"}]})
scenario("raw", {
    "guard": {"policy": "accept-all", "refuse": [{"address": "0x30000000", "length": 16}]},
    "steps": [{"smi-bytes": "55 52 45 47", "size": 4}, {"smi-bytes": "41 48 43 49", "size": 2},
              {"os-write": {"table-offset": 5, "bytes": "ff ff"}}]})
