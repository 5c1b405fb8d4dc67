"""A copy of a built ROM whose microcode volume holds another list of
updates: the volume is laid out again by fv_builder, as the build lays out
the ROM's own (firmware/qemu/rom-layout.json), and put in the copy's place
of it. The module's image and the core stay byte for byte the ROM's."""
import os

import fv_builder

LAYOUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "firmware", "qemu", "rom-layout.json")


def with_microcode_updates(rom_path, updates, output_path):
    """Writes the variant to output_path; updates is a list as in
    microcode-updates.json ([] makes an empty microcode file)."""
    layout = fv_builder.load_json(LAYOUT)
    rom = bytearray(open(rom_path, "rb").read())
    rom_base = (1 << 32) - len(rom)
    vdesc = next(v for v in layout["volumes"] if any(f["kind"] == "microcode" for f in v["files"]))
    fdesc = next(f for f in vdesc["files"] if f["kind"] == "microcode")
    base, size = fv_builder.parse_int(vdesc["base"], "base"), fv_builder.parse_int(vdesc["size"], "size")
    volume = fv_builder.Volume(vdesc["name"], base, size)
    contents = fv_builder.microcode_file_contents(updates)
    volume.add(fv_builder.ffs_file(fdesc["name"], fv_builder.FILE_TYPES["raw"], contents), "microcode updates",
               data_alignment=16)
    rom[base - rom_base:base - rom_base + size] = volume.image
    with open(output_path, "wb") as f:
        f.write(rom)
    return output_path
