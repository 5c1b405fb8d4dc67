"""A copy of a built ROM whose microcode volume holds another list of
updates, or whose module file carries another dependency expression: the
volume is laid out again by fv_builder, as the build lays out the ROM's own
(firmware/qemu/rom-layout.json), and put in the copy's place of it. The
module's image and the core stay byte for byte the ROM's."""
import os
import struct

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


def module_volume_and_file():
    """The layout's descriptions of the volume holding the module and of its file."""
    layout = fv_builder.load_json(LAYOUT)
    vdesc = next(v for v in layout["volumes"] if any(f["kind"] == "pe32" for f in v["files"]))
    return vdesc, next(f for f in vdesc["files"] if f["kind"] == "pe32")


def depex_description(depex):
    """A scenario's expression as a file description has it: a list of
    operations ("depex"), or bytes laid down as they are ("depexBytes")."""
    if isinstance(depex, (bytes, bytearray)):
        return {"depexBytes": bytes(depex).hex()}
    return {"depex": list(depex)}


def module_depex_bytes(depex=None):
    """The bytes of the module file's dependency expression: the layout's
    (None), or a scenario's."""
    _, fdesc = module_volume_and_file()
    if depex is not None:
        fdesc = {k: v for k, v in fdesc.items() if k not in ("depex", "depexBytes")} | depex_description(depex)
    return fv_builder.module_depex(fdesc, fdesc.get("what", fdesc["name"]))


def module_image(volume, name):
    """The PE32 image of the PEIM file of that name, read back from a volume."""
    at = struct.unpack_from("<H", volume, 0x30)[0]
    while at + 24 <= len(volume) and volume[at:at + 24] != b"\xff" * 24:
        size = int.from_bytes(volume[at + 0x14:at + 0x17], "little")
        if volume[at:at + 16] == fv_builder.guid_bytes(name):
            section = at + 24
            while section + 4 <= at + size:
                length = int.from_bytes(volume[section:section + 3], "little")
                if length < 4:
                    break
                if volume[section + 3] == fv_builder.SECTION_PE32:
                    return bytes(volume[section + 4:section + length])
                section = (section + length + 3) & ~3
            break
        at = (at + size + 7) & ~7
    raise fv_builder.BuildError(f"the ROM's volume holds no PE32 image in a file {name}")


def with_module_depex(rom_path, depex, output_path):
    """Writes the variant to output_path: the module's file carries depex (as
    module_depex_bytes takes it) in place of the layout's expression."""
    vdesc, fdesc = module_volume_and_file()
    rom = bytearray(open(rom_path, "rb").read())
    rom_base = (1 << 32) - len(rom)
    base, size = fv_builder.parse_int(vdesc["base"], "base"), fv_builder.parse_int(vdesc["size"], "size")
    image_path = output_path + ".module.efi"
    with open(image_path, "wb") as f:
        f.write(module_image(rom[base - rom_base:base - rom_base + size], fdesc["name"]))
    volume = fv_builder.Volume(vdesc["name"], base, size)
    desc = {k: v for k, v in fdesc.items() if k not in ("depex", "depexBytes")} | depex_description(depex)
    fv_builder.build_file(volume, desc, {desc["input"]: image_path}, os.path.dirname(LAYOUT))
    rom[base - rom_base:base - rom_base + size] = volume.image
    with open(output_path, "wb") as f:
        f.write(rom)
    return output_path
