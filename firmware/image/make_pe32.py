#!/usr/bin/env python3
"""Makes the module's PE32 from its linked ELF: the sections as linked, a
.reloc section built from the relocations the link kept, no symbol table,
the subsystem of a boot-service driver, sections and file aligned to 32
bytes so that every section's offset in the file is its offset in memory
and the image runs in place where it lies.

  make_pe32.py --objcopy OBJCOPY --image-base BASE ELF PE32"""
import argparse
import os
import subprocess
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import base_relocations  # noqa: E402
import elf32  # noqa: E402

ALIGNMENT = 0x20
EFI_BOOT_SERVICE_DRIVER = "efi-bsd"  # subsystem 11


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--objcopy", required=True)
    parser.add_argument("--image-base", required=True, type=lambda s: int(s, 0))
    parser.add_argument("elf")
    parser.add_argument("pe32")
    args = parser.parse_args()

    with open(args.elf, "rb") as f:
        elf = elf32.Elf32(f.read())
    try:
        sites = base_relocations.absolute_sites(elf)
    except base_relocations.RelocationError as e:
        print(f"{args.elf}: {e}", file=sys.stderr)
        return 1
    blocks = base_relocations.encode_blocks([site - args.image_base for site in sites])
    end = max(s.address + s.size for s in elf.sections if s.allocated)
    reloc_address = (end + ALIGNMENT - 1) & ~(ALIGNMENT - 1)
    blob = args.pe32 + ".reloc"
    with open(blob, "wb") as f:
        f.write(blocks)
    command = [args.objcopy, "-O", "pei-i386", "--strip-all", "--remove-relocations=*",
               "--image-base", hex(args.image_base), "--subsystem", EFI_BOOT_SERVICE_DRIVER,
               "--section-alignment", hex(ALIGNMENT), "--file-alignment", hex(ALIGNMENT),
               "--add-section", f".reloc={blob}",
               "--set-section-flags", ".reloc=alloc,load,readonly,data",
               "--change-section-address", f".reloc={reloc_address:#x}",
               args.elf, args.pe32]
    result = subprocess.run(command)
    os.remove(blob)
    return result.returncode


if __name__ == "__main__":
    sys.exit(main())
