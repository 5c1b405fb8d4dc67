#!/usr/bin/env python3
"""tools/fv-builder/fv_builder.py as the formats it writes define them: each
rule is checked here from the bytes alone, written out again, not through the
builder's own helpers."""
import os
import struct
import sys
import unittest

sys.dont_write_bytecode = True
ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
sys.path.insert(0, os.path.join(ROOT, "tools", "fv-builder"))

import fv_builder  # noqa: E402


def ffs_header_problems(header):
    """The FFS file header rules: the 24 bytes sum to 0 with the file
    checksum (byte 0x11) and State (byte 0x17) taken as 0; without attribute
    bit 6 the file checksum is 0xAA; State 0xF8 with erase polarity 1."""
    problems = []
    if (sum(header[:24]) - header[0x11] - header[0x17]) & 0xFF:
        problems.append(f"header checksum {header[0x10]:#04x} does not make the header sum to 0")
    if not header[0x13] & 0x40 and header[0x11] != 0xAA:
        problems.append(f"file checksum {header[0x11]:#04x} without the checksum attribute, not 0xAA")
    if header[0x17] != 0xF8:
        problems.append(f"State {header[0x17]:#04x}, not 0xF8")
    return problems


class FileHeaders(unittest.TestCase):
    def test_every_kind_of_file_carries_a_header_checksum_that_holds(self):
        for file_type, contents in ((0x01, b""), (0x01, b"\x11" * 5), (0x06, bytes(range(40))), (0xF0, b"\xff" * 8)):
            built = fv_builder.ffs_file("D7B4D95F-F74E-4E95-883D-3CE8DC49B72F", file_type, contents)
            self.assertEqual(ffs_header_problems(built), [], f"type {file_type:#x}")
            self.assertEqual(struct.unpack_from("<I", built, 0x14)[0] & 0xFFFFFF, 24 + len(contents))
        self.assertEqual(ffs_header_problems(fv_builder.pad_file(0x40)), [])

    def test_the_volume_header_words_sum_to_0(self):
        for size in (0x1000, 0x40000, 0x1D0000):
            header = fv_builder.volume_header(size)
            self.assertEqual(sum(struct.unpack("<36H", header)) & 0xFFFF, 0)
            self.assertEqual(struct.unpack_from("<Q", header, 0x20)[0], size)


if __name__ == "__main__":
    unittest.main()
