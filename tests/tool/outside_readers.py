#!/usr/bin/env python3
"""Our artefacts as other people's tools read them: Debian's UEFIExtract
(package uefitool-cli) parses firmware volumes, their files and sections and
the microcode updates in them, and says what it finds wrong; iucode_tool
(package iucode-tool) lists microcode updates and refuses a malformed one.

  outside_readers.py uefiextract PROCINIT_SIM
  outside_readers.py iucode-tool

Exit status 0 when every artefact reads cleanly, 1 with one line per
problem, 77 (a skipped test) when the reader is not installed.

The QEMU harness (tests/qemu/run-all) reads the ROMs of a firmware build
through built_rom_problems. UEFIExtract runs in its `all` mode, which
writes the report of `report` mode and the dump beside it."""
import glob
import os
import shutil
import struct
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True
ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
sys.path.insert(0, os.path.join(ROOT, "tools", "fv-builder"))
import fv_builder  # noqa: E402

UEFIEXTRACT = "UEFIExtract"
IUCODE_TOOL = "iucode_tool"
SKIPPED = 77

MICROCODE_FILE = "17088572-377F-44EF-8F4E-B09FFF46A070"
# UEFIExtract looks for a volume top file in the image as a whole and says so
# when there is none. A volume that is not the top of the flash part (the
# microcode volumes the volume tool builds) has none, rightly.
NO_TOP_FILE = "parse: not a single Volume Top File is found, the image may be corrupted"


def missing(reader):
    """Why the reader cannot run here (None: it can)."""
    package = {UEFIEXTRACT: "uefitool-cli", IUCODE_TOOL: "iucode-tool"}[reader]
    if shutil.which(reader) is None:
        return f"{reader} is not installed (apt-get install {package})"
    return None


def uefiextract_problems(path, allowed=()):
    """What UEFIExtract says is wrong with the image at path: every line it
    writes while it parses (none when all is well) but the allowed ones, and
    every field of its dump that it calls invalid. Returns (problems, the
    report's rows, the dump's descriptions): the rows as (type, subtype,
    name, text) of every item, the descriptions (info.txt) by the item's
    place in the dump."""
    problems, infos = [], {}
    with tempfile.TemporaryDirectory() as work:
        image = os.path.join(work, os.path.basename(path))
        shutil.copyfile(path, image)
        run = subprocess.run([UEFIEXTRACT, image, "all"], capture_output=True, text=True, timeout=120)
        said = [line for line in (run.stdout + run.stderr).splitlines() if line.strip()]
        problems += [f"UEFIExtract says: {line}" for line in said if line not in allowed]
        if run.returncode != 0:
            problems.append(f"UEFIExtract ended with status {run.returncode}")
        for info in sorted(glob.glob(os.path.join(image + ".dump", "**", "info.txt"), recursive=True)):
            where = os.path.relpath(os.path.dirname(info), image + ".dump")
            with open(info, errors="replace") as f:
                infos[where] = f.read()
            for line in infos[where].splitlines():
                if "invalid" in line.lower():
                    problems.append(f"UEFIExtract's {where}: {line.strip()}")
        rows = []
        report = image + ".report.txt"
        if os.path.isfile(report):
            with open(report, errors="replace") as f:
                for line in f.readlines()[1:]:
                    cells = [cell.strip() for cell in line.split("|")]
                    if len(cells) >= 6:
                        rows.append((cells[0], cells[1], cells[5].lstrip("- "), " ".join(cells[6:])))
        else:
            problems.append("UEFIExtract wrote no report")
    return problems, rows, infos


def iucode_tool_problems(updates, expected_count):
    """What iucode_tool says of a file of microcode updates back to back: its
    refusal, or a listing of another number of updates than expected. It
    refuses an update whose checksums do not hold or whose TotalSize is not
    a multiple of 1 KB."""
    with tempfile.TemporaryDirectory() as work:
        path = os.path.join(work, "updates.bin")
        with open(path, "wb") as f:
            f.write(updates)
        run = subprocess.run([IUCODE_TOOL, "-l", path], capture_output=True, text=True, timeout=60)
    problems = [f"iucode_tool says: {line}" for line in run.stderr.splitlines() if line.strip()]
    if run.returncode != 0:
        problems.append(f"iucode_tool -l ended with status {run.returncode}")
    # One line per signature an update serves (an update with extended
    # signatures has several), each starting with the update's number.
    listed = {line.split(":")[0].strip() for line in run.stdout.splitlines() if ": sig 0x" in line}
    if len(listed) != expected_count:
        problems.append(f"iucode_tool lists {len(listed)} updates, expected {expected_count}: {run.stdout.strip()}")
    return problems


# --- The volume tool's volumes ----------------------------------------------

def raw_update(signature, flags, data_size):
    """A raw update file as a vendor ships one: header, zero data, the
    checksum that makes its 32-bit words sum to 0; TotalSize a multiple of
    1 KB."""
    total = 48 + data_size
    header = struct.pack("<IiIIIIIII12x", 1, 1, 0x07132026, signature, 0, 1, flags, data_size, total)
    words = struct.unpack(f"<{total // 4}I", header + bytes(data_size))
    checksum = (-sum(words)) & 0xFFFFFFFF
    return header[:16] + struct.pack("<I", checksum) + header[20:] + bytes(data_size)


VOLUME_TOOL_LIST = """[
  {"signature": "0x306a9", "flags": "0x12", "revision": 3},
  {"signature": "0x206a6", "flags": "0x12", "revision": "0x80000001",
   "extended": [{"signature": "0x206a7", "flags": "0x02"}, {"signature": "0x206a5", "flags": "0x01"}]},
  {"signature": "0x206d7", "flags": "0x6d", "dataSize": 0}
]"""


def volume_tool_volumes(procinit_sim, work):
    """(path, updates it holds) of volumes built by procinit-sim volume build:
    from raw update files, and from a JSON list with extended signatures."""
    raw = os.path.join(work, "raw.bin")
    with open(raw, "wb") as f:
        f.write(raw_update(0x306A9, 0x12, 0x3D0) + raw_update(0x206A7, 0x12, 0x7D0))
    listing = os.path.join(work, "list.json")
    with open(listing, "w") as f:
        f.write(VOLUME_TOOL_LIST)
    volumes = []
    for name, inputs, count in (("raw.fv", [raw], 2), ("list.fv", ["--json", listing], 3)):
        path = os.path.join(work, name)
        subprocess.run([procinit_sim, "volume", "build", "-o", path] + inputs, check=True, capture_output=True)
        volumes.append((path, count))
    return volumes


def uefiextract_reads_the_volume_tool_volumes(procinit_sim):
    problems = []
    with tempfile.TemporaryDirectory() as work:
        for path, count in volume_tool_volumes(procinit_sim, work):
            name = os.path.basename(path)
            found, rows, _ = uefiextract_problems(path, allowed=(NO_TOP_FILE,))
            problems += [f"{name}: {p}" for p in found]
            if not any(kind == "File" and guid == MICROCODE_FILE for kind, _, guid, _ in rows):
                problems.append(f"{name}: UEFIExtract finds no microcode file {MICROCODE_FILE}")
            updates = sum(1 for kind, *_ in rows if kind == "Microcode")
            if updates != count:
                problems.append(f"{name}: UEFIExtract finds {updates} microcode updates, the volume holds {count}")
    return problems


# --- The QEMU ROM's microcode updates ----------------------------------------

def rom_microcode_updates():
    return fv_builder.load_json(os.path.join(ROOT, "firmware", "qemu", "microcode-updates.json"))


def microcode_volume(updates, path):
    """The ROM's microcode volume as rom-layout.json lays it out."""
    layout = fv_builder.load_json(os.path.join(ROOT, "firmware", "qemu", "rom-layout.json"))
    vdesc = next(v for v in layout["volumes"] if any(f["kind"] == "microcode" for f in v["files"]))
    fdesc = next(f for f in vdesc["files"] if f["kind"] == "microcode")
    volume = fv_builder.Volume(vdesc["name"], fv_builder.parse_int(vdesc["base"], "base"),
                               fv_builder.parse_int(vdesc["size"], "size"))
    contents = fv_builder.microcode_file_contents(updates)
    volume.add(fv_builder.ffs_file(fdesc["name"], fv_builder.FILE_TYPES["raw"], contents), "microcode", 16)
    with open(path, "wb") as f:
        f.write(volume.image)


def uefiextract_reads_the_roms_microcode_volume():
    updates = rom_microcode_updates()
    with tempfile.TemporaryDirectory() as work:
        path = os.path.join(work, "microcode.fv")
        microcode_volume(updates, path)
        problems, rows, _ = uefiextract_problems(path, allowed=(NO_TOP_FILE,))
    found = sum(1 for kind, *_ in rows if kind == "Microcode")
    if found != len(updates):
        problems.append(f"UEFIExtract finds {found} microcode updates, the file holds {len(updates)}")
    return problems


def stand_in_pe32(image_base, size=0x1000):
    """A PE32 image for IA32 of headers alone, linked at image_base: what the
    ROM's layout asks of the module's image, without the firmware build."""
    dos = b"MZ" + bytes(0x3A) + struct.pack("<I", 0x40)
    coff = b"PE\0\0" + struct.pack("<HHIIIHH", 0x014C, 0, 0, 0, 0, 0xE0, 0x010E)
    optional = struct.pack("<HBBIIIIIIIIIHHHHHHIIIIHHIIIIII", 0x010B, 1, 0, 0, 0, 0, 0x200, 0x200, 0, image_base,
                           0x20, 0x20, 0, 0, 0, 0, 0, 0, 0, size, 0x200, 0, 0x0B, 0, 0x10000, 0x1000, 0x10000,
                           0x1000, 0, 16) + bytes(16 * 8)
    headers = dos + coff + optional
    return headers + bytes(size - len(headers))


def module_expression_problems(infos, operations):
    """Whether UEFIExtract parses the dependency section of the module's file
    into the operations the layout gives it."""
    parsed = [text.split("Parsed expression:", 1)[1].split() for where, text in infos.items()
              if "D7B4D95F-F74E-4E95-883D-3CE8DC49B72F" in where and "Subtype: PEI dependency" in text
              and "Parsed expression:" in text]
    if len(parsed) != 1:
        return [f"UEFIExtract parses {len(parsed)} dependency sections in the module's file, expected 1"]
    want = " ".join(operations).split()
    if parsed[0] != want:
        return [f"UEFIExtract reads the module's expression as {' '.join(parsed[0])}, the layout gives {' '.join(want)}"]
    return []


def layout_module_depex():
    layout = fv_builder.load_json(os.path.join(ROOT, "firmware", "qemu", "rom-layout.json"))
    return next(f for v in layout["volumes"] for f in v["files"] if f["kind"] == "pe32")["depex"]


def stand_in_rom(path, work):
    """The ROM of rom-layout.json with stand-ins for the boot core (its last
    16 bytes a jump at the reset vector) and the module's image."""
    layout_path = os.path.join(ROOT, "firmware", "qemu", "rom-layout.json")
    layout = fv_builder.load_json(layout_path)
    module_desc = next(f for v in layout["volumes"] for f in v["files"] if f["kind"] == "pe32")
    core = os.path.join(work, "core.bin")
    module = os.path.join(work, "module.efi")
    with open(core, "wb") as f:
        f.write(b"\xff" * 0xFF0 + b"\xe9\x0d\xf0" + b"\x90" * 13)
    with open(module, "wb") as f:
        f.write(stand_in_pe32(fv_builder.parse_int(module_desc["at"], "at")))
    rom = fv_builder.build_rom(layout, {"core": core, "module": module}, os.path.dirname(layout_path))
    with open(path, "wb") as f:
        f.write(rom)


def uefiextract_reads_a_rom_of_the_layout():
    with tempfile.TemporaryDirectory() as work:
        path = os.path.join(work, "stand-in.rom")
        stand_in_rom(path, work)
        return rom_layout_problems(*uefiextract_problems(path))


def rom_layout_problems(problems, rows, infos):
    """What UEFIExtract's reading of a ROM of rom-layout.json lacks besides
    its complaints: the volume top file, and the module's expression."""
    if ("File", "Raw", fv_builder.VOLUME_TOP_FILE_GUID, "Volume Top File") not in rows:
        problems = problems + ["UEFIExtract finds no raw file named as the volume top file at the top of the boot volume"]
    return problems + module_expression_problems(infos, layout_module_depex())


def built_rom_problems(path):
    """A built ROM as both readers see it (a reader not installed is left
    out): UEFIExtract reads it without a word, finds its volume top file and
    the module's expression; iucode_tool lists every update of its
    microcode file (the first file of the volume at 0xFF9B0000)."""
    problems = []
    if missing(UEFIEXTRACT) is None:
        problems += rom_layout_problems(*uefiextract_problems(path))
    if missing(IUCODE_TOOL) is None:
        with open(path, "rb") as f:
            rom = f.read()
        volume = rom[0xFF9B0000 - ((1 << 32) - len(rom)):]
        at = struct.unpack_from("<H", volume, 0x30)[0]
        size = int.from_bytes(volume[at + 0x14:at + 0x17], "little")
        problems += iucode_tool_problems(volume[at + 24:at + size], len(rom_microcode_updates()))
    return problems


def iucode_tool_lists_the_roms_updates():
    updates = rom_microcode_updates()
    return iucode_tool_problems(fv_builder.microcode_file_contents(updates), len(updates))


def main(argv):
    if len(argv) < 1 or argv[0] not in ("uefiextract", "iucode-tool"):
        print(__doc__, file=sys.stderr)
        return 2
    reader = UEFIEXTRACT if argv[0] == "uefiextract" else IUCODE_TOOL
    why = missing(reader)
    if why:
        print(f"skipped: {why}")
        return SKIPPED
    if reader == UEFIEXTRACT:
        if len(argv) != 2:
            print(__doc__, file=sys.stderr)
            return 2
        checks = [("the volume tool's volumes", lambda: uefiextract_reads_the_volume_tool_volumes(argv[1])),
                  ("the QEMU ROM's microcode volume", uefiextract_reads_the_roms_microcode_volume),
                  ("a ROM of rom-layout.json with stand-in images", uefiextract_reads_a_rom_of_the_layout)]
    else:
        checks = [("the QEMU ROM's microcode updates", iucode_tool_lists_the_roms_updates)]
    failed = 0
    for what, check in checks:
        problems = check()
        print(f"{'FAIL' if problems else 'PASS'}  {reader} reads {what}")
        for problem in problems:
            print(f"      {problem}")
        failed += bool(problems)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
