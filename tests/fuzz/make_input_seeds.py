#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets of outside inputs other than
the microcode volumes (make_corpus.py writes those): valid and damaged
inputs, each in the layout its target's header comment gives.

Usage: make_input_seeds.py CORPUS_DIR (tests/fuzz/corpus). Writes
setup_variables/, saved_mtrr_tables/, bist_cpu_hob/, hob_lists/ and
machine_files/ below it.
"""
import json
import pathlib
import struct
import sys

SETUP_SIZE, OCMR_SIZE = 0x90D, 0x53B


def pattern(n, seed):
    return bytes((seed + 7 * i) & 0xFF for i in range(n))


# cpu_policy_fuzz.cpp: flags, ratio, Setup length (2), Setup, OCMR.
def policy(flags, setup, ocmr, ratio=0x22):
    return struct.pack("<BBH", flags, ratio, len(setup)) + setup + ocmr


def setup_variables():
    full_setup, full_ocmr = pattern(SETUP_SIZE, 1), pattern(OCMR_SIZE, 2)
    return {
        "both-full": policy(3, full_setup, full_ocmr),
        "both-zero": policy(3, bytes(SETUP_SIZE), bytes(OCMR_SIZE)),
        "both-short": policy(3, pattern(16, 3), pattern(8, 4)),
        "both-empty": policy(3, b"", b""),
        "setup-too-long": policy(3, pattern(SETUP_SIZE + 1, 5), pattern(8, 6)),
        "ocmr-too-long": policy(3, pattern(64, 7), pattern(OCMR_SIZE + 1, 8)),
        "no-setup": policy(2, b"", full_ocmr),
        "no-ocmr": policy(1, full_setup, b""),
        "no-variable-ppi": policy(7, full_setup, full_ocmr),
        "null-variable-ppi": policy(0xB, full_setup, full_ocmr),
        "second-pool-fails": policy(0x23, full_setup, full_ocmr),
        "third-pool-fails": policy(0x33, full_setup, full_ocmr),
        "ratio-zero": policy(3, bytes([0xFF]) * SETUP_SIZE, bytes([0xFF]) * OCMR_SIZE, ratio=0),
    }


# saved_mtrr_table_fuzz.cpp: form, value (4), MTRRCAP (2), width - 32,
# SMRAM base register (4), flash pairs (2), table.
SMRAM_REGISTER = 0x7C000000  # SMRAM at 0x7F000000
FIXED = [0x250, 0x258, 0x259] + list(range(0x268, 0x270))


def entry(msr, value):
    return struct.pack("<IIQ", msr, 0, value)


def mtrr(table, address=0x9F000, form=0, cap=0x508, width=36, flash=0, smram=SMRAM_REGISTER):
    return struct.pack("<BIHBIH", form, address, cap, width - 32, smram, flash) + table


def good_table(pairs=8, terminated=True):
    t = b"".join(entry(m, 0x0606060606060606) for m in FIXED)
    t += entry(0x200, 0x6) + entry(0x201, 0xF80000800)
    t += entry(0x202, 0x80000000) + entry(0x203, 0xF80000800)
    for n in range(2, pairs):
        t += entry(0x200 + 2 * n, 0) + entry(0x201 + 2 * n, 0)
    t += entry(0x2FF, 0xC06)
    return t + (entry(0, 0) if terminated else b"")


def saved_mtrr_tables():
    three = entry(0x200, 6) + entry(0x201, 0xF80000800) + entry(0x2FF, 0xC06)
    return {
        "valid": mtrr(good_table()),
        "valid-sixteen-pairs": mtrr(good_table(16), cap=0x510),
        "unterminated": mtrr(three),
        "partial-last-entry": mtrr(three + entry(0x202, 0)[:9]),
        "into-smram": mtrr(three * 4, address=0x7F000000 - 32),
        "in-smram": mtrr(three + entry(0, 0), address=0x7F000100),
        "across-4gb": mtrr(three, address=0xFFFFFFE0),
        "pat-and-no-evict": mtrr(entry(0x277, 0x0007040600070406) + entry(0x2E0, 1) + entry(0, 0), cap=0x510),
        "pair-beyond-count": mtrr(entry(0x210, 6) + entry(0x211, 0xF80000800) + entry(0, 0), cap=0x504),
        "reserved-type": mtrr(entry(0x200, 2) + entry(0x250, 0x0707070707070707) + entry(0, 0)),
        "write-combining-without-it": mtrr(entry(0x200, 1) + entry(0, 0), cap=0x108),
        "mask-above-width": mtrr(entry(0x201, 0xFF000000800) + entry(0, 0), width=36),
        "fixed-without-fixed": mtrr(entry(0x250, 0x0606060606060606) + entry(0, 0), cap=0x008),
        "sixty-entries": mtrr(entry(0x200, 6) * 60 + entry(0, 0)),
        "only-terminator": mtrr(entry(0, 0)),
        "no-table-bytes": mtrr(b""),
        "short-variable": mtrr(good_table(), address=0x0000F000, form=(2 << 2) | 1),
        "long-variable": mtrr(good_table(), form=(8 << 2) | 1),
        "no-variable": mtrr(good_table(), form=2),
        "no-variable-ppi": mtrr(good_table(), form=3),
        "zero-value-flash-window": mtrr(b"", address=0, flash=0x00C0),
    }


# hob_walk_fuzz.cpp: type (2), then the HOBs between hand-off table and end.
def hob(kind, length, fill=0):
    return struct.pack("<HHI", kind, length, 0) + bytes([fill]) * max(0, length - 8)


def cpu_hob(memory=0xFF, io=0x10, length=16):
    return struct.pack("<HHIBB6x", 6, length, 0, memory, io)[:max(length, 8)] + bytes(max(0, length - 16))


def hob_lists():
    normal = hob(4, 24, 0x11) + cpu_hob(39) + hob(2, 48, 0x22)
    return {
        "normal": struct.pack("<H", 6) + normal,
        "empty": struct.pack("<H", 6),
        "zero-length": struct.pack("<H", 6) + hob(4, 0) + cpu_hob(),
        # Its length leads to the bytes right after the end HOB.
        "length-past-end": struct.pack("<H", 6) + hob(4, 32, 0x33)[:24],
        "length-far-past-end": struct.pack("<H", 6) + hob(4, 0x200, 0x33),
        "odd-length": struct.pack("<H", 6) + hob(4, 13, 0x44) + cpu_hob()[:11],
        "cpu-hob-past-end": struct.pack("<H", 6) + hob(4, 24) + struct.pack("<HHI", 6, 0x40, 0),
        "header-at-end": struct.pack("<H", 4) + hob(4, 20) + bytes(4),
        "end-type": struct.pack("<H", 0xFFFF) + normal,
        "guid-type": struct.pack("<H", 4) + normal,
    }


# bist_cpu_hob_fuzz.cpp: flags, processors, records, width - 32, count (4),
# APIC IDs (4 each), pairs (8 each), HOBs.
def bist(flags, apic_ids, records, pairs, hobs, count=None, width=39):
    head = struct.pack("<BBBBI", flags, len(apic_ids), records, width - 32, len(pairs) if count is None else count)
    return (head + b"".join(struct.pack("<I", a) for a in apic_ids) +
            b"".join(struct.pack("<II", a, b) for a, b in pairs) + hobs)


def bist_cpu_hob():
    ids = [0, 1, 2, 3]
    pairs = [(0, 0), (1, 0x80), (2, 4), (3, 0)]
    hobs = hob(4, 24) + cpu_hob(0xFF)
    return {
        "normal": bist(0, ids, 4, pairs, hobs),
        "family-106a0-passes-4": bist(4, ids, 4, pairs, hobs),
        "count-past-pairs": bist(0, ids, 4, pairs[:2], hobs, count=0xFFFFFFFF),
        "unknown-apic-ids": bist(0, ids, 4, [(7, 1), (0x100, 2)], hobs),
        "duplicate-apic-ids": bist(0, [5, 5, 6], 3, [(5, 9), (6, 0), (5, 3)], hobs),
        "fewer-records": bist(0, ids, 2, pairs, hobs),
        "more-records": bist(0, ids[:2], 6, pairs, hobs),
        "no-bist-ppi": bist(1, ids, 4, pairs, hobs),
        "null-bist-ppi": bist(2, ids, 4, pairs, hobs),
        "no-cpu-info-hob": bist(0x20, ids, 4, pairs, hobs),
        "no-mp-context": bist(0x40, ids, 4, pairs, hobs),
        "cpu-hob-narrower": bist(0, ids, 4, pairs, hob(4, 24) + cpu_hob(32)),
        "cpu-hob-short": bist(0, ids, 4, pairs, hob(4, 24) + struct.pack("<HHI", 6, 8, 0) + hob(4, 16)),
        "cpu-hob-misaligned": bist(0, ids, 4, pairs, hob(4, 13) + cpu_hob(0xFF)),
        "cpu-hob-past-end": bist(0, ids, 4, pairs, hob(4, 24) + struct.pack("<HHI", 6, 0x100, 0)),
        "no-cpu-hob": bist(0, ids, 4, pairs, hob(4, 24)),
        "no-cpu-hob-creation-fails": bist(8, ids, 4, pairs, hob(4, 24)),
        "no-hob-list": bist(0x10, ids, 4, pairs, hobs),
    }


# machine_json_fuzz.cpp: the text of a machine file.
BASE = {"signature": "0x206a7", "platformId": 1, "physicalAddressBits": 36, "smramBaseRegister": "0x7c000000",
        "topology": {"packages": 1, "coresPerPackage": 2, "threadsPerCore": 2, "bsp": 0}}


def machine(**extra):
    return json.dumps(dict(BASE, **extra), indent=1).encode()


def machine_files():
    update = {"signature": "0x206a7", "platformFlags": "0x12", "revision": "0x29", "dataSize": "0x100"}
    return {
        "minimal": machine(),
        "flash-updates": machine(flash={"0xff9b0000": {"microcode": [update]}, "0xfffc0000": None}),
        "flash-patched": machine(flash={"0xfffc0000": {"microcode": [update], "fvLength": "0x2000",
                                                      "patches": {"0x20": "ffff"}}}),
        "volume-file-missing": machine(flash={"0xfffc0000": {"file": "v.bin"}}),
        "volume-file-device": machine(flash={"0xfffc0000": {"file": "/dev/zero"}}),
        "s3-table": machine(bootModes=["normal", "s3"], s3Resume={"tableAddress": "0x50000", "variable": True},
                            savedMtrrTable=[{"msr": "0x200", "value": "0x6"}, {"msr": "0x201", "value": "0xf80000800"}]),
        "s3-table-bytes": machine(s3Resume={"tableAddress": "0x9fff8", "tableBytes": "00020000000000000600000000000000"}),
        "limits": machine(limits={"poolBytes": 4096, "pages": 4}),
        "duplicate-key": b'{"signature": "0x206a7", "signature": "0x206a7"}',
        "huge-number": b'{"signature": 1e999}',
        "not-json": b'{"signature": "0x206a7",',
        "deep-nesting": b"[" * 2000 + b"]" * 2000,
        "empty": b"",
    }


def main():
    root = pathlib.Path(sys.argv[1])
    for name, seeds in [("setup_variables", setup_variables()), ("saved_mtrr_tables", saved_mtrr_tables()),
                        ("hob_lists", hob_lists()), ("bist_cpu_hob", bist_cpu_hob()),
                        ("machine_files", machine_files())]:
        directory = root / name
        directory.mkdir(parents=True, exist_ok=True)
        for seed, data in seeds.items():
            (directory / seed).write_bytes(data)


if __name__ == "__main__":
    main()
