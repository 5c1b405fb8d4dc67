"""A reader of the little of ELF32 (i386) the image tools need: the section
headers, the symbol table and the REL relocation sections a link with
--emit-relocs keeps."""
import struct

SHT_SYMTAB = 2
SHT_REL = 9
SHF_ALLOC = 0x2
SHN_UNDEF = 0
SHN_ABS = 0xFFF1
R_386_32 = 1
R_386_PC32 = 2
R_386_PLT32 = 4


class ElfError(Exception):
    pass


class Section:
    def __init__(self, index, name, kind, flags, address, offset, size, link, info, entsize):
        self.index, self.name, self.kind, self.flags = index, name, kind, flags
        self.address, self.offset, self.size = address, offset, size
        self.link, self.info, self.entsize = link, info, entsize

    @property
    def allocated(self):
        return self.flags & SHF_ALLOC != 0


class Symbol:
    def __init__(self, name, value, section_index):
        self.name, self.value, self.section_index = name, value, section_index


class Relocation:
    """One relocation the link kept: the address it patched, its type, and
    the symbol it was made against."""

    def __init__(self, address, kind, symbol, section):
        self.address, self.kind, self.symbol, self.section = address, kind, symbol, section


class Elf32:
    def __init__(self, data):
        if data[:4] != b"\x7fELF" or data[4] != 1 or data[5] != 1:
            raise ElfError("not a little-endian ELF32 file")
        self.data = data
        (self.machine,) = struct.unpack_from("<H", data, 18)
        (self.entry,) = struct.unpack_from("<I", data, 24)
        shoff, = struct.unpack_from("<I", data, 32)
        shentsize, shnum, shstrndx = struct.unpack_from("<HHH", data, 46)
        raw = []
        for i in range(shnum):
            raw.append(struct.unpack_from("<IIIIIIIIII", data, shoff + i * shentsize))
        names = raw[shstrndx]
        self.sections = []
        for i, (name, kind, flags, address, offset, size, link, info, _align, entsize) in enumerate(raw):
            self.sections.append(Section(i, self._string(names[4], name), kind, flags, address, offset,
                                         size, link, info, entsize))
        self.symbols = self._read_symbols()

    def _string(self, table_offset, index):
        end = self.data.index(b"\0", table_offset + index)
        return self.data[table_offset + index:end].decode("ascii", "replace")

    def _read_symbols(self):
        tables = [s for s in self.sections if s.kind == SHT_SYMTAB]
        if not tables:
            return []
        table = tables[0]
        strings = self.sections[table.link]
        symbols = []
        for i in range(table.size // 16):
            name, value, _size, _info, _other, shndx = struct.unpack_from("<IIIBBH", self.data, table.offset + i * 16)
            symbols.append(Symbol(self._string(strings.offset, name), value, shndx))
        return symbols

    def section(self, name):
        for s in self.sections:
            if s.name == name:
                return s
        return None

    def symbol(self, name):
        for s in self.symbols:
            if s.name == name:
                return s
        return None

    def relocations(self):
        """Every relocation kept for an allocated section."""
        found = []
        for rel in self.sections:
            if rel.kind != SHT_REL:
                continue
            target = self.sections[rel.info]
            if not target.allocated:
                continue
            for i in range(rel.size // 8):
                offset, info = struct.unpack_from("<II", self.data, rel.offset + i * 8)
                # In a linked file the offset is the address the relocation patched.
                found.append(Relocation(offset, info & 0xFF, self.symbols[info >> 8], target))
        return found

    def bytes_at(self, address, length):
        for s in self.sections:
            if s.allocated and s.kind != 8 and s.address <= address and address + length <= s.address + s.size:
                start = s.offset + address - s.address
                return self.data[start:start + length]
        raise ElfError(f"address {address:#x} lies in no section with contents")
