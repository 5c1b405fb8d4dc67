#!/usr/bin/env python3
"""Writes the seed corpus of the microcode search's fuzz target: inputs of
valid and damaged volume pairs, small so that the fuzzer runs fast.

Usage: make_corpus.py DIR. Each input is the signature (4 bytes), the
platform ID (1 byte), the first volume's length (4 bytes), then the two
volumes (tests/fuzz/microcode_search_fuzz.cpp).
"""
import pathlib
import struct
import sys

MICROCODE_FILE = bytes([0x72, 0x85, 0x08, 0x17, 0x7F, 0x37, 0xEF, 0x44,
                        0x8F, 0x4E, 0xB0, 0x9F, 0xFF, 0x46, 0xA0, 0x70])
OTHER_FILE = bytes(range(0x11, 0x21))
SIG, PID = 0x206A7, 3


def update(sig=SIG, flags=1 << PID, rev=1, data=0x40, total=None, version=1, ext=(), count=None):
    table = b""
    if ext or count is not None:
        table = struct.pack("<II12x", len(ext) if count is None else count, 0)
        table += b"".join(struct.pack("<III", s, f, 0) for s, f in ext)
    body = bytes(data if data else 2000)
    size = 48 + len(body) + len(table)
    header = struct.pack("<IiIIIIIII12x", version, rev, 0x07132026, sig, 0, 1, flags, data,
                         size if total is None else total)
    return header + body + table


def pad(b, n):
    return b + b"\xff" * (-len(b) % n)


def ffs(name, contents, size=None):
    size = 24 + len(contents) if size is None else size
    return name + struct.pack("<HBB", 0xAA00, 1, 0) + struct.pack("<I", size)[:3] + b"\xf8" + contents


def volume(files, fv_length=None, signature=b"_FVH", header_length=0x48):
    body = b""
    for f in files:
        body = pad(body, 8) + f
    length = 0x48 + len(body)
    fv_length = (length + 0xFF) // 0x100 * 0x100 if fv_length is None else fv_length
    head = bytes(16) + bytes(16) + struct.pack("<Q", fv_length) + signature + struct.pack("<IHHHBB", 0x4FEFF, header_length, 0, 0, 0, 2)
    head += struct.pack("<II", 1, fv_length) + bytes(8)
    raw = head + body
    return raw + b"\xff" * max(0, fv_length - len(raw))


def microcode(*updates):
    return b"".join(pad(u, 16) for u in updates)


def seed(first, second=b"", sig=SIG, pid=PID):
    return struct.pack("<IBI", sig, pid, len(first)) + first + second


def main():
    out = pathlib.Path(sys.argv[1])
    out.mkdir(parents=True, exist_ok=True)
    good = volume([ffs(OTHER_FILE, bytes(40)), ffs(MICROCODE_FILE, microcode(update(sig=0x306A9), update()))])
    seeds = {
        "match-in-first": seed(good),
        "match-in-second": seed(volume([ffs(OTHER_FILE, bytes(8))]), good),
        "extended-match": seed(volume([ffs(MICROCODE_FILE, microcode(update(sig=1, ext=[(0x106A5, 1), (SIG, 0xFF)])))])),
        "extended-20": seed(volume([ffs(MICROCODE_FILE, microcode(update(sig=1, ext=[(2, 1)] * 20), update()))]), good),
        "data-size-0": seed(volume([ffs(MICROCODE_FILE, microcode(update(sig=1, data=0, total=0x40), update()))])),
        "step-zero": seed(volume([ffs(MICROCODE_FILE, microcode(update(sig=1, total=0), update()))])),
        "header-version-2": seed(volume([ffs(MICROCODE_FILE, microcode(update(version=2)))]), good),
        "no-signature": seed(volume([ffs(MICROCODE_FILE, microcode(update()))], signature=b"_FVX"), good),
        "fv-length-past-end": seed(volume([ffs(MICROCODE_FILE, microcode(update()))])[:0x80], good),
        "file-size-zero": seed(volume([ffs(OTHER_FILE, bytes(8), size=0), ffs(MICROCODE_FILE, microcode(update()))])),
        "file-past-volume": seed(volume([ffs(MICROCODE_FILE, microcode(update()), size=0xFFFFFF)])),
        "total-past-file": seed(volume([ffs(MICROCODE_FILE, microcode(update(sig=1, total=0xFFFFFFF0), update()))])),
        "header-length-past-end": seed(volume([ffs(MICROCODE_FILE, microcode(update()))], header_length=0xFFF0)),
        "two-microcode-files": seed(volume([ffs(MICROCODE_FILE, microcode(update(sig=1))), ffs(MICROCODE_FILE, microcode(update()))])),
        "empty": seed(b""),
    }
    for name, data in seeds.items():
        (out / name).write_bytes(data)


if __name__ == "__main__":
    main()
