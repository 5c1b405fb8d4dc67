#!/usr/bin/env python3
"""Builds the flash image of the QEMU boot ROM: firmware volumes with their
files (PE32 modules that run in place, microcode updates, the variable store,
the boot core as the volume's top file) laid out at fixed flash addresses.

  fv_builder.py rom --layout LAYOUT.json --input NAME=PATH ... --output ROM
  fv_builder.py varstore --variables VARIABLES.json --output STORE
  fv_builder.py microcode --updates UPDATES.json --output FILE

Descriptions are JSON; see docs/qemu.md for their format. Every error is a
message naming what is wrong and a non-zero exit, never a partial image.
"""
import argparse
import json
import os
import struct
import sys
import uuid

FFS2_FILE_SYSTEM_GUID = "8C8CE578-8A3D-4F1C-9935-896185C32DD3"
# The name a PI volume gives the file that ends at its top (the one holding
# the reset vector in the volume at the top of the flash part).
VOLUME_TOP_FILE_GUID = "1BA0062E-C779-4582-8566-336AE8F78F09"
FV_SIGNATURE = b"_FVH"
FV_HEADER_LENGTH = 0x48  # header, one block-map entry and its terminator
FV_BLOCK_SIZE = 0x1000
# Read capability and status, memory mapped, erase polarity 1 (free space is 0xFF).
FV_ATTRIBUTES = 0x00000C07
FFS_HEADER_SIZE = 24
FFS_STATE_VALID = 0x07  # header construction, header valid, data valid
FFS_FILE_CHECKSUM_NONE = 0xAA
# The file must stay where it is in the volume: its image runs in place.
FFS_ATTRIB_FIXED = 0x04
FILE_TYPES = {"raw": 0x01, "peim": 0x06, "pad": 0xF0}
SECTION_PE32 = 0x10
SECTION_RAW = 0x19
SECTION_PEI_DEPEX = 0x1B
# The operations of a PEI dependency expression; PUSH takes a GUID.
DEPEX_OPCODES = {"PUSH": 0x02, "AND": 0x03, "OR": 0x04, "NOT": 0x05, "TRUE": 0x06, "FALSE": 0x07, "END": 0x08}
MICROCODE_HEADER_SIZE = 48
MICROCODE_EXTENDED_HEADER_SIZE = 20
MICROCODE_EXTENDED_ENTRY_SIZE = 12
VARSTORE_SIGNATURE = b"PIVS"
VARSTORE_HEADER_SIZE = 16
VARIABLE_HEADER_SIZE = 32


class BuildError(Exception):
    pass


def parse_int(value, what):
    if isinstance(value, int):
        return value
    try:
        return int(str(value), 0)
    except ValueError:
        raise BuildError(f"{what}: {value!r} is not a number")


def guid_bytes(text):
    try:
        return uuid.UUID(text).bytes_le
    except (ValueError, AttributeError, TypeError):
        raise BuildError(f"{text!r} is not a GUID")


def align_up(value, alignment):
    return (value + alignment - 1) // alignment * alignment


# --- FFS files and sections -------------------------------------------------

def section(section_type, data):
    size = 4 + len(data)
    if size >= 1 << 24:
        raise BuildError("section too large")
    return size.to_bytes(3, "little") + bytes([section_type]) + data


def ffs_file(name, file_type, contents, attributes=0):
    size = FFS_HEADER_SIZE + len(contents)
    if size >= 1 << 24:
        raise BuildError(f"file {name} too large ({size} bytes)")
    header = bytearray(guid_bytes(name) + bytes([0, 0, file_type, attributes]) + size.to_bytes(3, "little") + b"\0")
    # Header checksum: the header's bytes, with both checksums and the state
    # taken as 0, sum to 0. The state is stored inverted (erase polarity 1).
    header[16] = (-sum(header)) & 0xFF
    header[17] = FFS_FILE_CHECKSUM_NONE
    header[23] = (~FFS_STATE_VALID) & 0xFF
    return bytes(header) + contents


def pad_file(size):
    if size < FFS_HEADER_SIZE or size % 8:
        raise BuildError(f"a gap of {size} bytes cannot be filled with a pad file")
    return ffs_file("00000000-0000-0000-0000-000000000000", FILE_TYPES["pad"], b"\xff" * (size - FFS_HEADER_SIZE))


def dependency_expression(operations, what):
    """A PEI dependency expression from its operations ("PUSH <GUID>", "AND",
    "OR", "NOT", "TRUE", "FALSE", "END"), checked as the dispatcher reads it:
    no operation without its operands, END last, leaving one value."""
    out = b""
    depth = 0
    ended = False
    for i, text in enumerate(operations):
        where = f"{what}: depex operation {i} ({text!r})"
        op, _, argument = str(text).strip().partition(" ")
        if op not in DEPEX_OPCODES:
            raise BuildError(f"{where} is none of {', '.join(DEPEX_OPCODES)}")
        if (op == "PUSH") != bool(argument.strip()):
            raise BuildError(f"{where}: PUSH takes a GUID, the others nothing")
        if op == "END" and (i != len(operations) - 1 or depth != 1):
            raise BuildError(f"{where}: END comes last and leaves one value, not {depth}")
        needs = {"AND": 2, "OR": 2, "NOT": 1}.get(op, 0)
        if depth < needs:
            raise BuildError(f"{where} has {depth} of its {needs} operands")
        depth += {"PUSH": 1, "TRUE": 1, "FALSE": 1, "AND": -1, "OR": -1}.get(op, 0)
        out += bytes([DEPEX_OPCODES[op]]) + (guid_bytes(argument.strip()) if op == "PUSH" else b"")
        ended = op == "END"
    if not ended:
        raise BuildError(f"{what}: a depex ends with END")
    return out


def module_depex(desc, what):
    """The bytes of a module's PEI_DEPEX section: "depex" as operations, or
    "depexBytes" as hex laid down unchecked (for a damaged one); None
    without either."""
    if "depex" in desc and "depexBytes" in desc:
        raise BuildError(f"{what}: depex or depexBytes, not both")
    if "depex" in desc:
        return dependency_expression(desc["depex"], what)
    if "depexBytes" in desc:
        try:
            return bytes.fromhex(desc["depexBytes"])
        except (ValueError, TypeError):
            raise BuildError(f"{what}: depexBytes {desc['depexBytes']!r} is not hex")
    return None


# --- PE32 images ------------------------------------------------------------

def pe32_image_base(image, what):
    if len(image) < 0x40 or image[:2] != b"MZ":
        raise BuildError(f"{what}: not a PE32 image (no MZ header)")
    pe = struct.unpack_from("<I", image, 0x3C)[0]
    if pe + 24 + 32 > len(image) or image[pe:pe + 4] != b"PE\0\0":
        raise BuildError(f"{what}: not a PE32 image (no PE signature)")
    optional = pe + 24
    magic = struct.unpack_from("<H", image, optional)[0]
    if magic != 0x10B:
        raise BuildError(f"{what}: optional header magic {magic:#x} is not PE32")
    return struct.unpack_from("<I", image, optional + 28)[0]


# --- Microcode updates ------------------------------------------------------

def checksum32(data):
    """The 32-bit word that makes the words of data, and it, sum to 0."""
    return (-sum(struct.unpack(f"<{len(data) // 4}I", data))) & 0xFFFFFFFF


def microcode_update(desc):
    """One update: 48-byte header, data, optional extended signature table,
    with every checksum the update format defines: the words of header and
    data sum to 0, the words of the table sum to 0, and each extended
    signature carries the checksum the update would have with that signature
    and its flags in its header. The whole update then sums to 0 as well."""
    signature = parse_int(desc["signature"], "microcode signature")
    flags = parse_int(desc.get("flags", 1), "microcode flags")
    revision = parse_int(desc.get("revision", 1), "microcode revision") & 0xFFFFFFFF
    date = parse_int(desc.get("date", "0x01012020"), "microcode date")
    data_size = parse_int(desc.get("dataSize", 0x3D0), "microcode dataSize")
    if data_size % 4:
        raise BuildError("microcode dataSize must be a multiple of 4")
    # DataSize 0 stands for the classic fixed size: 2048 bytes in all.
    body_size = data_size if data_size else 0x800 - MICROCODE_HEADER_SIZE
    # The data is zeros, as the sim's volumes have it; "fill" makes it the
    # bytes fill, fill + 1, ... instead. Behind the header of an update
    # whose DataSize is 0 lie 2000 bytes of data that the walk reads as an
    # extended signature table (TotalSize is above 48 + DataSize): zeros are
    # a table of no entries (whose 20 bytes sum to 0), a pattern a count
    # that ends the walk.
    if "fill" in desc:
        fill = parse_int(desc["fill"], "microcode fill") & 0xFF
        data = bytes((fill + i) & 0xFF for i in range(body_size))
    else:
        data = bytes(body_size)
    entries = [(parse_int(e["signature"], "extended signature"), parse_int(e.get("flags", 1), "extended flags"))
               for e in desc.get("extended", [])]
    extended_size = MICROCODE_EXTENDED_HEADER_SIZE + MICROCODE_EXTENDED_ENTRY_SIZE * len(entries) if entries else 0
    total = MICROCODE_HEADER_SIZE + len(data) + extended_size
    if "totalSize" in desc:
        total = parse_int(desc["totalSize"], "microcode totalSize")
    header = bytearray(struct.pack("<IiIIIIIII12x", 1, struct.unpack("<i", struct.pack("<I", revision))[0], date,
                                   signature, 0, 1, flags, data_size, total))
    checksum = checksum32(bytes(header) + data)
    struct.pack_into("<I", header, 0x10, checksum)
    extended = b""
    if entries:
        table = b""
        for other, other_flags in entries:
            # Header and data sum to 0 with (signature, flags, checksum); with
            # the other pair in their place the checksum makes up the change.
            other_checksum = (checksum + signature + flags - other - other_flags) & 0xFFFFFFFF
            table += struct.pack("<III", other, other_flags, other_checksum)
        count = parse_int(desc.get("extendedCount", len(entries)), "extendedCount")
        extended = bytearray(struct.pack("<II12x", count, 0) + table)
        struct.pack_into("<I", extended, 4, checksum32(bytes(extended)))
    return bytes(header) + data + bytes(extended)


def microcode_file_contents(updates):
    """Updates one after the other, each starting 16-byte aligned."""
    out = b""
    for desc in updates:
        update = microcode_update(desc)
        out += update + b"\xff" * (align_up(len(update), 16) - len(update))
    return out


# --- Variable store ---------------------------------------------------------

def variable_data(desc):
    if "u32" in desc:
        return struct.pack("<I", parse_int(desc["u32"], "variable u32") & 0xFFFFFFFF)
    if "hex" in desc:
        return bytes.fromhex(desc["hex"])
    size = parse_int(desc.get("size", 0), "variable size")
    data = bytearray(size)
    for offset, value in desc.get("patches", {}).items():
        offset = parse_int(offset, "patch offset")
        values = value if isinstance(value, list) else [value]
        for i, byte in enumerate(values):
            if offset + i >= size:
                raise BuildError(f"patch at {offset + i:#x} lies beyond the variable's {size} bytes")
            data[offset + i] = parse_int(byte, "patch byte") & 0xFF
    return bytes(data)


def variable_store(variables):
    """Store header (signature, length, count), then one entry per variable:
    entry size, attributes, name size, data size, vendor GUID, UTF-16 name
    with its NUL, data, padding to 4 bytes."""
    entries = b""
    for desc in variables:
        name = (desc["name"] + "\0").encode("utf-16-le")
        data = variable_data(desc)
        size = align_up(VARIABLE_HEADER_SIZE + len(name) + len(data), 4)
        entry = struct.pack("<IIII", size, parse_int(desc.get("attributes", 7), "attributes"), len(name),
                            len(data)) + guid_bytes(desc["guid"]) + name + data
        entries += entry + b"\0" * (size - len(entry))
    return VARSTORE_SIGNATURE + struct.pack("<III", VARSTORE_HEADER_SIZE + len(entries), len(variables), 0) + entries


# --- Volumes ----------------------------------------------------------------

def volume_header(size):
    blocks = size // FV_BLOCK_SIZE
    header = bytearray(b"\0" * 16 + guid_bytes(FFS2_FILE_SYSTEM_GUID) + struct.pack("<Q", size) + FV_SIGNATURE +
                       struct.pack("<IHHHBB", FV_ATTRIBUTES, FV_HEADER_LENGTH, 0, 0, 0, 2) +
                       struct.pack("<IIII", blocks, FV_BLOCK_SIZE, 0, 0))
    assert len(header) == FV_HEADER_LENGTH
    checksum = (-sum(struct.unpack(f"<{FV_HEADER_LENGTH // 2}H", header))) & 0xFFFF
    struct.pack_into("<H", header, 0x32, checksum)
    return bytes(header)


class Volume:
    def __init__(self, name, base, size):
        if size % FV_BLOCK_SIZE or size < FV_BLOCK_SIZE:
            raise BuildError(f"volume {name}: size {size:#x} is not a multiple of {FV_BLOCK_SIZE:#x}")
        if base % 8:
            raise BuildError(f"volume {name}: base {base:#x} is not 8-byte aligned")
        self.name, self.base, self.size = name, base, size
        self.image = bytearray(b"\xff" * size)
        self.image[:FV_HEADER_LENGTH] = volume_header(size)
        self.cursor = FV_HEADER_LENGTH

    def place(self, offset, data, what):
        """Puts a whole file at offset, filling the gap before it with a pad file."""
        if offset < self.cursor or offset % 8:
            raise BuildError(f"volume {self.name}: {what} cannot start at {self.base + offset:#x}")
        if offset + len(data) > self.size:
            raise BuildError(f"volume {self.name}: {what} ({len(data)} bytes) does not fit")
        if offset > self.cursor:
            gap = offset - self.cursor
            self.image[self.cursor:offset] = pad_file(gap)
        self.image[offset:offset + len(data)] = data
        self.cursor = align_up(offset + len(data), 8)

    def add(self, data, what, data_alignment=8):
        """Appends a file whose contents start data_alignment-aligned."""
        offset = self.cursor
        while (self.base + offset + FFS_HEADER_SIZE) % data_alignment or (0 < offset - self.cursor < FFS_HEADER_SIZE):
            offset += 8
        self.place(offset, data, what)


def build_file(volume, desc, inputs, layout_dir):
    kind = desc.get("kind")
    name = desc["name"]
    what = desc.get("what", name)
    if kind == "pe32":
        image = read_input(desc, inputs, layout_dir)
        at = parse_int(desc["at"], "pe32 at")
        base = pe32_image_base(image, what)
        if base != at:
            raise BuildError(f"{what}: linked at {base:#x} but placed at {at:#x}; it runs in place unrelocated")
        # The dependency expression first (sections are 4-byte aligned), then
        # the image at its link address. That address and the file header
        # are 8-aligned, so the header, the sections in front and the PE32
        # section's own 4-byte header must add up to a multiple of 8: a
        # 4-byte empty raw section in front fills where they do not.
        depex = module_depex(desc, what)
        prefix = b""
        if depex is not None:
            prefix = section(SECTION_PEI_DEPEX, depex)
            prefix += b"\0" * (align_up(len(prefix), 4) - len(prefix))
        if (len(prefix) + 4) % 8:
            prefix += section(SECTION_RAW, b"")
        contents = prefix + section(SECTION_PE32, image)
        volume.place(at - volume.base - len(prefix) - 4 - FFS_HEADER_SIZE,
                     ffs_file(name, FILE_TYPES["peim"], contents, attributes=FFS_ATTRIB_FIXED), what)
    elif kind == "microcode":
        updates = load_json(os.path.join(layout_dir, desc["updates"]))
        volume.add(ffs_file(name, FILE_TYPES["raw"], microcode_file_contents(updates)), what, data_alignment=16)
    elif kind == "varstore":
        variables = load_json(os.path.join(layout_dir, desc["variables"]))
        volume.add(ffs_file(name, FILE_TYPES["raw"], variable_store(variables)), what)
    elif kind == "top":
        if guid_bytes(name) != guid_bytes(VOLUME_TOP_FILE_GUID):
            raise BuildError(f"{what}: a volume's top file is named {VOLUME_TOP_FILE_GUID}, not {name}")
        contents = read_input(desc, inputs, layout_dir)
        if len(contents) % 8:
            raise BuildError(f"{what}: {len(contents)} bytes is not a multiple of 8")
        volume.place(volume.size - FFS_HEADER_SIZE - len(contents), ffs_file(name, FILE_TYPES["raw"], contents), what)
    else:
        raise BuildError(f"file {name}: unknown kind {kind!r}")


def read_input(desc, inputs, layout_dir):
    key = desc["input"]
    path = inputs.get(key)
    if path is None:
        raise BuildError(f"no --input {key}=PATH given")
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError as e:
        raise BuildError(f"input {key}: {e}")


def load_json(path):
    try:
        with open(path) as f:
            return json.load(f)
    except (OSError, ValueError) as e:
        raise BuildError(f"{path}: {e}")


def build_rom(layout, inputs, layout_dir):
    rom_size = parse_int(layout["size"], "rom size")
    rom_base = (1 << 32) - rom_size
    rom = bytearray(b"\xff" * rom_size)
    placed = []
    for vdesc in layout["volumes"]:
        base = parse_int(vdesc["base"], "volume base")
        size = parse_int(vdesc["size"], "volume size")
        if base < rom_base or base + size > 1 << 32:
            raise BuildError(f"volume {vdesc['name']} lies outside the ROM")
        for other_base, other_size, other in placed:
            if base < other_base + other_size and other_base < base + size:
                raise BuildError(f"volume {vdesc['name']} overlaps volume {other}")
        placed.append((base, size, vdesc["name"]))
        volume = Volume(vdesc["name"], base, size)
        for fdesc in vdesc.get("files", []):
            build_file(volume, fdesc, inputs, layout_dir)
        rom[base - rom_base:base - rom_base + size] = volume.image
    return bytes(rom)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="command", required=True)
    rom = sub.add_parser("rom", help="build the whole flash image")
    rom.add_argument("--layout", required=True)
    rom.add_argument("--input", action="append", default=[], metavar="NAME=PATH")
    rom.add_argument("--output", required=True)
    store = sub.add_parser("varstore", help="build a variable store")
    store.add_argument("--variables", required=True)
    store.add_argument("--output", required=True)
    micro = sub.add_parser("microcode", help="build the contents of a microcode file")
    micro.add_argument("--updates", required=True)
    micro.add_argument("--output", required=True)
    args = parser.parse_args(argv)
    try:
        if args.command == "rom":
            inputs = {}
            for item in args.input:
                key, sep, path = item.partition("=")
                if not sep:
                    raise BuildError(f"--input {item!r} is not NAME=PATH")
                inputs[key] = path
            out = build_rom(load_json(args.layout), inputs, os.path.dirname(os.path.abspath(args.layout)))
        elif args.command == "varstore":
            out = variable_store(load_json(args.variables))
        else:
            out = microcode_file_contents(load_json(args.updates))
        tmp = args.output + ".tmp"
        with open(tmp, "wb") as f:
            f.write(out)
        os.replace(tmp, args.output)
    except (BuildError, KeyError) as e:
        what = f"missing field {e}" if isinstance(e, KeyError) else str(e)
        print(f"fv_builder: {what}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
