#!/usr/bin/env python3
"""Checks the module's image as the build makes it and prints its figures.

  check_image.py ELF PE32 --other-base PE32_LINKED_ELSEWHERE

The ELF pulls in nothing from a runtime and enters at _ModuleEntryPoint.
The PE32 is what a volume tool expects of a PEI module that runs in place:
subsystem 11 (boot-service driver), sections and file aligned to 32 bytes
with every section at the same offset in the file as in memory, no symbol
table, no object-file relocations, and base relocations (HIGHLOW entries)
at words that hold addresses inside the image. The relocations are complete:
the same objects linked at another base differ from the image exactly at the
listed words, each by the distance between the two bases. The PE32 fits in
IMAGE_BUDGET_BYTES.

Every check is then broken once on a copy of the image (--no-self-test
skips this), and each must fail: a check that cannot fail guards nothing."""
import argparse
import os
import struct
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import base_relocations  # noqa: E402
import elf32  # noqa: E402
import pe32  # noqa: E402

# The whole PE32 file, headers and .reloc included.
IMAGE_BUDGET_BYTES = 24 * 1024
EFI_BOOT_SERVICE_DRIVER = 11
ALIGNMENT = 0x20


def elf_problems(elf):
    problems = []
    undefined = sorted({s.name for s in elf.symbols if s.name and s.section_index == elf32.SHN_UNDEF})
    if undefined:
        problems.append("undefined symbols: " + ", ".join(undefined))
    entry = elf.symbol("_ModuleEntryPoint")
    if entry is None or entry.value != elf.entry:
        problems.append(f"entry point {elf.entry:#x} is not _ModuleEntryPoint")
    return problems


def relocation_sites(pe):
    """The image offsets the .reloc lists (raises on a malformed list)."""
    rva, size = pe.directory(pe32.DIRECTORY_BASE_RELOCATION)
    entries = base_relocations.decode_blocks(pe.read(rva, size))
    for site, kind in entries:
        if kind != base_relocations.IMAGE_REL_BASED_HIGHLOW:
            raise pe32.PeError(f"relocation at RVA {site:#x} has type {kind}, not HIGHLOW")
    return [site for site, _ in entries]


def header_problems(pe):
    p = []
    o = pe.optional
    if pe.machine != pe32.MACHINE_I386:
        p.append(f"machine {pe.machine:#x} is not IA32")
    if o["Subsystem"] != EFI_BOOT_SERVICE_DRIVER:
        p.append(f"subsystem {o['Subsystem']} is not {EFI_BOOT_SERVICE_DRIVER} (EFI boot-service driver)")
    if o["SectionAlignment"] != ALIGNMENT or o["FileAlignment"] != ALIGNMENT:
        p.append(f"section alignment {o['SectionAlignment']:#x} and file alignment {o['FileAlignment']:#x} "
                 f"are not both {ALIGNMENT:#x}")
    if pe.symbol_table != 0 or pe.symbol_count != 0:
        p.append(f"symbol table at {pe.symbol_table:#x} with {pe.symbol_count} symbols")
    if pe.characteristics & pe32.FILE_RELOCS_STRIPPED:
        p.append("the file header says the relocations were stripped")
    if o["SizeOfHeaders"] < pe.headers_end:
        p.append(f"SizeOfHeaders {o['SizeOfHeaders']:#x} is less than the headers' {pe.headers_end:#x} bytes")
    end = 0
    for s in pe.sections:
        if s.rva != s.raw_offset:
            p.append(f"section {s.name} lies at {s.raw_offset:#x} in the file but at RVA {s.rva:#x}: "
                     "it cannot run in place")
        if s.raw_size < s.virtual_size:
            p.append(f"section {s.name} has {s.virtual_size} bytes in memory but {s.raw_size} in the file")
        if s.relocation_count:
            p.append(f"section {s.name} carries {s.relocation_count} object-file relocations")
        end = max(end, s.rva + s.virtual_size)
    if o["SizeOfImage"] < end:
        p.append(f"SizeOfImage {o['SizeOfImage']:#x} ends before the last section ({end:#x})")
    if pe.section_at(o["AddressOfEntryPoint"]) is None:
        p.append(f"entry point RVA {o['AddressOfEntryPoint']:#x} lies in no section")
    rva, size = pe.directory(pe32.DIRECTORY_BASE_RELOCATION)
    reloc = [s for s in pe.sections if s.name == ".reloc"]
    if size == 0 or not reloc or reloc[0].rva != rva or reloc[0].virtual_size < size:
        p.append(f"base relocation directory ({rva:#x}, {size}) is not the .reloc section")
        return p
    try:
        sites = relocation_sites(pe)
    except pe32.PeError as e:
        return p + [str(e)]
    except base_relocations.RelocationError as e:
        return p + [str(e)]
    if not sites:
        p.append("no base relocations")
    for site in sites:
        if pe.section_at(site, 4) is None:
            p.append(f"relocation at RVA {site:#x} is not inside the image's contents")
            continue
        (value,) = struct.unpack("<I", pe.read(site, 4))
        if not 0 <= value - pe.image_base <= o["SizeOfImage"]:
            p.append(f"relocation at RVA {site:#x} holds {value:#x}, not an address inside the image")
    return p


def completeness_problems(pe, other):
    """The two links differ exactly at the listed words, by the bases' distance."""
    p = []
    try:
        sites = set(relocation_sites(pe))
        other_sites = set(relocation_sites(other))
    except (pe32.PeError, base_relocations.RelocationError) as e:
        return [str(e)]
    if sites != other_sites:
        p.append(f"the two links list different relocations ({len(sites ^ other_sites)} differ)")
    layout = [(s.name, s.rva, s.virtual_size) for s in pe.sections]
    if layout != [(s.name, s.rva, s.virtual_size) for s in other.sections]:
        return p + ["the two links have different section layouts"]
    delta = (other.image_base - pe.image_base) & 0xFFFFFFFF
    if delta == 0:
        return p + ["the two links have the same base"]
    covered = set()
    for site in sites:
        (a,) = struct.unpack("<I", pe.read(site, 4))
        (b,) = struct.unpack("<I", other.read(site, 4))
        if (b - a) & 0xFFFFFFFF != delta:
            p.append(f"the word at RVA {site:#x} is listed but moves by {(b - a) & 0xFFFFFFFF:#x}, "
                     f"not {delta:#x}")
        covered.update(range(site, site + 4))
    for s in pe.sections:
        if s.name == ".reloc":
            continue
        mine, theirs = pe.read(s.rva, s.virtual_size), other.read(s.rva, s.virtual_size)
        for i, (x, y) in enumerate(zip(mine, theirs)):
            if x != y and s.rva + i not in covered:
                p.append(f"byte at RVA {s.rva + i:#x} ({s.name}) depends on the base but no relocation covers it")
                break
    return p


def budget_problems(pe):
    if len(pe.data) > IMAGE_BUDGET_BYTES:
        return [f"PE32 is {len(pe.data)} bytes, over the budget of {IMAGE_BUDGET_BYTES}"]
    return []


def all_problems(pe, other):
    p = header_problems(pe)
    return p + (completeness_problems(pe, other) if not p else []) + budget_problems(pe)


def figures(elf, pe):
    def size(name):
        s = elf.section(name)
        return s.size if s else 0
    bss = elf.symbol("__bss_end").value - elf.symbol("__bss_start").value
    rva, reloc = pe.directory(pe32.DIRECTORY_BASE_RELOCATION)
    return (f"procinit image: text {size('.text')}, rodata {size('.rdata')}, data {size('.data') - bss}, "
            f"bss {bss}, relocations {reloc} bytes ({len(relocation_sites(pe))} words); "
            f"headers {pe.optional['SizeOfHeaders']}; PE32 {len(pe.data)} bytes "
            f"(budget {IMAGE_BUDGET_BYTES})")


def patched(data, offset, fmt, value):
    out = bytearray(data)
    struct.pack_into(fmt, out, offset, value)
    return pe32.Pe32(out)


def self_test(pe, other):
    """Breaks each guarded property on a copy and returns the ones that went unseen."""
    o = pe.optional_offset
    pe_at = o - 24
    rva, size = pe.directory(pe32.DIRECTORY_BASE_RELOCATION)
    reloc = next(s for s in pe.sections if s.name == ".reloc")
    first_block = reloc.raw_offset
    broken = {
        "subsystem 10": patched(pe.data, o + 68, "<H", 10),
        "section alignment 0x1000": patched(pe.data, o + 32, "<I", 0x1000),
        "file alignment 0x200": patched(pe.data, o + 36, "<I", 0x200),
        "a symbol table": patched(pe.data, pe_at + 12, "<I", 0x400),
        "relocations marked stripped": patched(pe.data, pe_at + 22, "<H", pe.characteristics | 1),
        "no relocation directory": patched(pe.data, o + 96 + 8 * pe32.DIRECTORY_BASE_RELOCATION + 4, "<I", 0),
        # The first entry of the first block turned into padding: a word left unrelocated.
        "a relocation left out": patched(pe.data, first_block + 8, "<H", 0),
        # The first entry pointed at the word's neighbour: no longer an address.
        "a relocation off its word": patched(pe.data, first_block + 8, "<H",
                                             struct.unpack_from("<H", pe.data, first_block + 8)[0] + 1),
        "a relocation outside the image": patched(pe.data, first_block, "<I", 0x7FFFF000),
        "a section out of place": patched(pe.data, pe.headers_end - 40 * len(pe.sections) + 20, "<I",
                                          pe.sections[0].raw_offset + ALIGNMENT),
    }
    unseen = [what for what, image in broken.items() if not all_problems(image, other)]
    global IMAGE_BUDGET_BYTES
    budget, IMAGE_BUDGET_BYTES = IMAGE_BUDGET_BYTES, len(pe.data) - 1
    if not budget_problems(pe):
        unseen.append("one byte over budget")
    IMAGE_BUDGET_BYTES = budget
    return unseen


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("elf")
    parser.add_argument("pe32")
    parser.add_argument("--other-base", required=True, help="the same objects' PE32 linked at another base")
    parser.add_argument("--no-self-test", action="store_true")
    args = parser.parse_args()
    try:
        with open(args.elf, "rb") as f:
            elf = elf32.Elf32(f.read())
        with open(args.pe32, "rb") as f:
            pe = pe32.Pe32(f.read())
        with open(args.other_base, "rb") as f:
            other = pe32.Pe32(f.read())
    except (OSError, elf32.ElfError, pe32.PeError) as e:
        print(f"image check: {e}", file=sys.stderr)
        return 1
    problems = elf_problems(elf) + all_problems(pe, other)
    for p in problems:
        print(f"{args.pe32}: {p}", file=sys.stderr)
    if problems:
        return 1
    print(figures(elf, pe))
    if not args.no_self_test:
        unseen = self_test(pe, other)
        for what in unseen:
            print(f"image check: {what} went unnoticed", file=sys.stderr)
        if unseen:
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
