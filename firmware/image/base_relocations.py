"""The base relocations of the linked image: every place that holds an
absolute address inside the image, as the PE32 .reloc section lists them
(IMAGE_REL_BASED_HIGHLOW entries in one block per 4 KiB page), so that a
volume tool can place the image at another base than the one it was linked
for."""
import struct

import elf32

IMAGE_REL_BASED_ABSOLUTE = 0
IMAGE_REL_BASED_HIGHLOW = 3


class RelocationError(Exception):
    pass


def absolute_sites(elf):
    """The addresses of the 32-bit words that hold an address of the image.

    A link with --emit-relocs keeps every relocation it applied. An absolute
    word made against a symbol of the image moves with it; one made against
    an absolute symbol is a fixed number and stays. A PC-relative reference
    within the image is unchanged by a move; one that reaches a fixed
    address from the image would need a fix-up PE32 cannot express, so it is
    refused."""
    sites = set()
    for r in elf.relocations():
        fixed = r.symbol.section_index == elf32.SHN_ABS
        if r.symbol.section_index == elf32.SHN_UNDEF:
            raise RelocationError(f"relocation at {r.address:#x} against undefined symbol {r.symbol.name!r}")
        if r.kind == elf32.R_386_32:
            if not fixed:
                sites.add(r.address)
        elif r.kind in (elf32.R_386_PC32, elf32.R_386_PLT32):
            if fixed:
                raise RelocationError(f"PC-relative reference at {r.address:#x} to the fixed address "
                                      f"{r.symbol.name!r}: the image could not move")
        else:
            raise RelocationError(f"relocation type {r.kind} at {r.address:#x} is not one the image may hold")
    return sorted(sites)


def encode_blocks(rvas):
    """The .reloc contents for the given image offsets of 32-bit words."""
    pages = {}
    for rva in rvas:
        pages.setdefault(rva & ~0xFFF, []).append(rva & 0xFFF)
    out = bytearray()
    for page in sorted(pages):
        entries = [IMAGE_REL_BASED_HIGHLOW << 12 | offset for offset in sorted(pages[page])]
        # Each block is a multiple of 4 bytes; an ABSOLUTE entry pads it.
        if len(entries) % 2:
            entries.append(IMAGE_REL_BASED_ABSOLUTE << 12)
        out += struct.pack("<II", page, 8 + 2 * len(entries))
        out += struct.pack(f"<{len(entries)}H", *entries)
    return bytes(out)


def decode_blocks(data):
    """The image offsets the .reloc contents list, and each entry's type:
    [(rva, type)], ABSOLUTE padding left out. Raises on a malformed block."""
    found = []
    at = 0
    while at < len(data):
        if len(data) - at < 8:
            raise RelocationError(f"truncated relocation block at {at:#x}")
        page, size = struct.unpack_from("<II", data, at)
        if size < 8 or size % 4 or at + size > len(data):
            raise RelocationError(f"relocation block at {at:#x} has size {size:#x}")
        if page & 0xFFF:
            raise RelocationError(f"relocation block at {at:#x} starts at {page:#x}, not a page")
        for (entry,) in struct.iter_unpack("<H", data[at + 8:at + size]):
            kind, offset = entry >> 12, entry & 0xFFF
            if kind != IMAGE_REL_BASED_ABSOLUTE:
                found.append((page + offset, kind))
        at += size
    return found
