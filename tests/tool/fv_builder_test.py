#!/usr/bin/env python3
"""tools/fv-builder/fv_builder.py as the formats it writes define them: each
rule is checked here from the bytes alone, written out again, not through the
builder's own helpers."""
import json
import os
import struct
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True
ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
sys.path.insert(0, os.path.join(ROOT, "tools", "fv-builder"))
sys.path.insert(0, os.path.join(ROOT, "tests", "qemu"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import fv_builder  # noqa: E402
import outside_readers  # noqa: E402
import scenarios  # noqa: E402

ROM_DIR = os.path.join(ROOT, "firmware", "qemu")
# The sim presets of the QEMU machines, whose flash holds the ROM's updates.
QEMU_TWIN_PRESETS = ("sig-206a1-1p2c1t", "sig-206a1-2p2c2t")


def guid_text(raw):
    """The registry form of a GUID stored little-endian in its first three fields."""
    a, b, c = struct.unpack_from("<IHH", raw)
    return f"{a:08X}-{b:04X}-{c:04X}-{raw[8:10].hex().upper()}-{raw[10:16].hex().upper()}"


def volume_files(volume):
    """(offset, name, type, attributes, size) of each file of a volume, read
    as a PI volume is: from HeaderLength on, 8-byte aligned, to free space."""
    files = []
    at = struct.unpack_from("<H", volume, 0x30)[0]
    end = struct.unpack_from("<Q", volume, 0x20)[0]
    while at + 24 <= end and volume[at:at + 24] != b"\xff" * 24:
        size = int.from_bytes(volume[at + 0x14:at + 0x17], "little")
        files.append((at, guid_text(volume[at:at + 16]), volume[at + 0x12], volume[at + 0x13], size))
        at = (at + size + 7) & ~7
    return files


def guid_le(text):
    """A GUID's bytes as a PI structure stores them."""
    a, b, c, d, e = text.split("-")
    return struct.pack("<IHH", int(a, 16), int(b, 16), int(c, 16)) + bytes.fromhex(d + e)


def file_sections(volume, at):
    """(offset, type, data) of each section of the file at that offset: from
    behind its header, each 4-byte aligned, to the file's end."""
    end = at + int.from_bytes(volume[at + 0x14:at + 0x17], "little")
    sections, at = [], at + 24
    while at + 4 <= end:
        size = int.from_bytes(volume[at:at + 3], "little")
        sections.append((at, volume[at + 3], bytes(volume[at + 4:at + size])))
        at = (at + size + 3) & ~3
    return sections


def layout():
    return fv_builder.load_json(os.path.join(ROM_DIR, "rom-layout.json"))


def words(data):
    return struct.unpack(f"<{len(data) // 4}I", data[:len(data) // 4 * 4])


def sums_to_zero(data):
    return sum(words(data)) & 0xFFFFFFFF == 0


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


def update_problems(update):
    """What makes one microcode update (its bytes from the header on) other
    than the update format defines it: header version 1, loader revision 1;
    a size (2048 when DataSize is 0, else TotalSize) that is a multiple of
    1 KB and holds header and data; the 32-bit words of header and data
    summing to 0; an extended signature table in the rest, of 20 bytes and
    12 per signature, summing to 0 itself, each signature's checksum the one
    the update would carry with that signature and its flags in its header."""
    problems = []
    if len(update) < 48:
        return ["shorter than its header"]
    version, _, _, signature, _, loader, flags, data_size, total_size = struct.unpack_from("<IiIIIIIII", update)
    if version != 1 or loader != 1:
        problems.append(f"header version {version}, loader revision {loader}")
    data = data_size if data_size else 2000
    size = total_size if data_size else 2048
    if size % 1024 or size < 48 + data or size > len(update):
        return problems + [f"size {size:#x} (DataSize {data_size:#x}, {len(update):#x} bytes laid out)"]
    if not sums_to_zero(update[:48 + data]):
        problems.append(f"{signature:#x}: header and data do not sum to 0")
    if size == 48 + data:
        return problems
    table = update[48 + data:size]
    count = struct.unpack_from("<I", table)[0] if len(table) >= 20 else -1
    if len(table) != 20 + 12 * count:
        return problems + [f"{signature:#x}: {len(table)} bytes behind the data, not a table of {count} signatures"]
    if not sums_to_zero(table):
        problems.append(f"{signature:#x}: the extended table does not sum to 0")
    for i in range(count):
        other, other_flags, other_checksum = struct.unpack_from("<III", table, 20 + 12 * i)
        as_header = bytearray(update[:48 + data])
        struct.pack_into("<I", as_header, 0x0C, other)
        struct.pack_into("<I", as_header, 0x10, other_checksum)
        struct.pack_into("<I", as_header, 0x18, other_flags)
        if not sums_to_zero(as_header):
            problems.append(f"{signature:#x}: extended signature {i} ({other:#x}) has checksum {other_checksum:#x}, "
                            "not the one of the update with it in the header")
    return problems


def microcode_file_problems(contents, count):
    """Every update of a microcode file: count of them, back to back, so
    that a reader stepping by each one's size finds the next."""
    problems = []
    at = found = 0
    while at < len(contents):
        data_size, total_size = struct.unpack_from("<II", contents, at + 0x1C)
        size = total_size if data_size else 2048
        problems += [f"the update at {at:#x}: {p}" for p in update_problems(contents[at:at + size])]
        if size % 1024:
            break
        at += size
        found += 1
    if found != count:
        problems.append(f"{found} updates back to back, expected {count}")
    return problems


def rom_updates():
    return fv_builder.load_json(os.path.join(ROM_DIR, "microcode-updates.json"))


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


class VolumeTopFile(unittest.TestCase):
    VTF = "1BA0062E-C779-4582-8566-336AE8F78F09"

    def boot_volume(self, work, name):
        desc = next(v for v in layout()["volumes"] if any(f["kind"] == "top" for f in v["files"]))
        volume = fv_builder.Volume(desc["name"], fv_builder.parse_int(desc["base"], "base"),
                                   fv_builder.parse_int(desc["size"], "size"))
        core = os.path.join(work, "core.bin")
        with open(core, "wb") as f:
            f.write(b"\xf4" * 0x1000)
        top = next(f for f in desc["files"] if f["kind"] == "top")
        fv_builder.build_file(volume, {**top, "name": name or top["name"]}, {"core": core}, ROM_DIR)
        return bytes(volume.image)

    def test_the_boot_core_ends_at_the_boot_volumes_top_named_as_its_top_file(self):
        with tempfile.TemporaryDirectory() as work:
            volume = self.boot_volume(work, None)
        at, name, file_type, _, size = volume_files(volume)[-1]
        self.assertEqual((name, file_type), (self.VTF, 0x01))
        self.assertEqual(at + size, len(volume))
        self.assertEqual(volume[-16:], b"\xf4" * 16)

    def test_a_top_file_of_another_name_is_refused(self):
        with tempfile.TemporaryDirectory() as work:
            with self.assertRaisesRegex(fv_builder.BuildError, "top file is named 1BA0062E"):
                self.boot_volume(work, "EE4A41EE-4A46-45EC-8300-4B3F40B3CB23")


class ModuleFile(unittest.TestCase):
    PERMANENT_MEMORY = "F894643D-C449-42D1-8EA8-85BDD8C65BDE"
    STALL = "1F4C6F90-B06B-48D8-A201-BAE5F1CD7D56"
    VARIABLE = "3CDC90C6-13FB-4A75-9E79-59E9DD78B9FA"

    def modules_volume(self, work, **changes):
        vdesc = next(v for v in layout()["volumes"] if any(f["kind"] == "pe32" for f in v["files"]))
        fdesc = next(f for f in vdesc["files"] if f["kind"] == "pe32")
        base = fv_builder.parse_int(vdesc["base"], "base")
        volume = fv_builder.Volume(vdesc["name"], base, fv_builder.parse_int(vdesc["size"], "size"))
        image = outside_readers.stand_in_pe32(fv_builder.parse_int(fdesc["at"], "at"))
        path = os.path.join(work, "module.efi")
        with open(path, "wb") as f:
            f.write(image)
        desc = {k: v for k, v in fdesc.items() if k not in changes.get("without", ())}
        desc.update({k: v for k, v in changes.items() if k != "without"})
        fv_builder.build_file(volume, desc, {fdesc["input"]: path}, ROM_DIR)
        peim = next(f for f in volume_files(volume.image) if f[2] == 0x06)
        return volume, base, peim, image

    def test_the_module_is_fixed_and_runs_only_in_permanent_memory_with_its_ppis(self):
        with tempfile.TemporaryDirectory() as work:
            volume, base, (at, name, _, attributes, _), image = self.modules_volume(work)
        self.assertEqual(name, "D7B4D95F-F74E-4E95-883D-3CE8DC49B72F")
        self.assertEqual(attributes & 0x04, 0x04)  # FFS_ATTRIB_FIXED
        sections = file_sections(volume.image, at)
        self.assertEqual(sections[0][1], 0x1B)  # EFI_SECTION_PEI_DEPEX, first
        self.assertEqual(sections[0][2], b"\x02" + guid_le(self.PERMANENT_MEMORY) + b"\x02" + guid_le(self.STALL)
                         + b"\x03\x02" + guid_le(self.VARIABLE) + b"\x03\x08")
        pe32 = [(offset, data) for offset, kind, data in sections if kind == 0x10]
        self.assertEqual(len(pe32), 1)
        self.assertEqual(pe32[0][1], image)
        self.assertEqual(base + pe32[0][0] + 4, 0xFFE00000)

    def test_an_expression_of_any_length_leaves_the_image_at_its_link_address(self):
        for operations in (["TRUE", "END"], ["TRUE", "NOT", "END"], ["FALSE", "TRUE", "OR", "END"],
                           [f"PUSH {self.STALL}", "END"], [f"PUSH {self.STALL}", "NOT", "END"]):
            with tempfile.TemporaryDirectory() as work:
                volume, base, (at, *_), image = self.modules_volume(work, depex=operations)
            sections = file_sections(volume.image, at)
            self.assertEqual(sections[0][1], 0x1B, operations)
            self.assertEqual(len(sections[0][2]), len(operations) + 16 * sum(o.startswith("PUSH") for o in operations))
            offset, _, data = next(x for x in sections if x[1] == 0x10)
            self.assertEqual((base + offset + 4, data), (0xFFE00000, image), operations)

    def test_depex_bytes_are_laid_down_as_they_are_and_no_depex_makes_none(self):
        with tempfile.TemporaryDirectory() as work:
            volume, _, (at, *_), _ = self.modules_volume(work, without=("depex",), depexBytes="0203ff")
            self.assertEqual(file_sections(volume.image, at)[0][1:], (0x1B, b"\x02\x03\xff"))
            volume, _, (at, *_), _ = self.modules_volume(work, without=("depex",))
            self.assertNotIn(0x1B, [kind for _, kind, _ in file_sections(volume.image, at)])

    def test_an_expression_the_dispatcher_could_not_read_is_refused(self):
        cases = [
            (["AND", "END"], "0 of its 2 operands"),
            (["TRUE", "NOT", "NOT", "OR", "END"], "1 of its 2 operands"),
            (["TRUE"], "ends with END"),
            ([], "ends with END"),
            (["TRUE", "TRUE", "END"], "leaves one value, not 2"),
            (["TRUE", "END", "TRUE"], "END comes last"),
            (["PUSH", "END"], "PUSH takes a GUID"),
            (["TRUE 1F4C6F90-B06B-48D8-A201-BAE5F1CD7D56", "END"], "PUSH takes a GUID"),
            (["BEFORE 1F4C6F90-B06B-48D8-A201-BAE5F1CD7D56", "END"], "is none of PUSH"),
            (["PUSH not-a-guid", "END"], "is not a GUID"),
        ]
        for operations, refusal in cases:
            with tempfile.TemporaryDirectory() as work:
                with self.assertRaisesRegex(fv_builder.BuildError, refusal, msg=operations):
                    self.modules_volume(work, depex=operations)
        with tempfile.TemporaryDirectory() as work:
            with self.assertRaisesRegex(fv_builder.BuildError, "not both"):
                self.modules_volume(work, depexBytes="0608")
            with self.assertRaisesRegex(fv_builder.BuildError, "is not hex"):
                self.modules_volume(work, without=("depex",), depexBytes="0x06")


class MicrocodeUpdates(unittest.TestCase):
    def test_the_roms_updates_are_each_valid_and_back_to_back(self):
        contents = fv_builder.microcode_file_contents(rom_updates())
        self.assertEqual(microcode_file_problems(contents, len(rom_updates())), [])

    def test_a_scenarios_updates_are_valid_unless_its_name_says_they_are_damaged(self):
        for scenario in scenarios.SCENARIOS + scenarios.OPT_IN_SCENARIOS:
            if scenario.microcode_updates is None or "damaged" in scenario.name:
                continue
            contents = fv_builder.microcode_file_contents(scenario.microcode_updates)
            self.assertEqual(microcode_file_problems(contents, len(scenario.microcode_updates)), [], scenario.name)

    def test_extended_signatures_carry_the_checksums_of_the_update_with_them_in_the_header(self):
        update = fv_builder.microcode_update({"signature": "0x206C1", "flags": "0x01", "dataSize": "0x3A4",
                                              "extended": [{"signature": "0x106A3", "flags": "0x01"},
                                                           {"signature": "0x306A9", "flags": "0x12"}]})
        self.assertEqual(len(update), 0x400)
        self.assertEqual(update_problems(update), [])
        # The reading is strict enough to see a damaged table.
        for offset in (48 + 0x3A4 + 4, 48 + 0x3A4 + 20 + 8, 48 + 0x3A4 + 32 + 8):
            damaged = bytearray(update)
            damaged[offset] ^= 1
            self.assertNotEqual(update_problems(damaged), [], f"a bit of {offset:#x} changed")

    def test_the_update_with_datasize_0_is_2048_bytes_whose_data_reads_as_an_empty_table(self):
        update = fv_builder.microcode_update({"signature": "0x206D7", "flags": "0xFF", "dataSize": "0"})
        self.assertEqual(len(update), 2048)
        self.assertEqual(update_problems(update), [])
        # The module's walk reads the data as a table (TotalSize > 48 + 0):
        # a count of 0, and the 20 bytes of a table header that sum to 0.
        self.assertEqual(struct.unpack_from("<I", update, 0x20)[0], 2048)
        self.assertTrue(sums_to_zero(update[48:68]))
        self.assertEqual(struct.unpack_from("<I", update, 48)[0], 0)

    def test_the_sim_twins_flash_holds_the_roms_updates(self):
        def number(value):
            return int(str(value), 0)

        def rom_form(u):
            return (number(u["signature"]), number(u.get("flags", 1)), number(u.get("revision", 1)),
                    number(u.get("dataSize", 0x3D0)),
                    [(number(e["signature"]), number(e.get("flags", 1))) for e in u.get("extended", [])])

        def preset_form(u):
            return (number(u["signature"]), number(u.get("platformFlags", 0xFF)), number(u.get("revision", 1)),
                    number(u.get("dataSize", 0x400)),
                    [(number(e["signature"]), number(e.get("platformFlags", 0xFF)))
                     for e in u.get("extendedSignatures", [])])

        for name in QEMU_TWIN_PRESETS:
            with open(os.path.join(ROOT, "profiles", "presets", name + ".json")) as f:
                flash = json.load(f)["flash"]["0xff9b0000"]["microcode"]
            self.assertEqual([preset_form(u) for u in flash], [rom_form(u) for u in rom_updates()], name)


if __name__ == "__main__":
    unittest.main()
