"""A reader of a PE32 image's headers: the file header, the optional header
with its data directories, and the section table."""
import struct

MACHINE_I386 = 0x014C
PE32_MAGIC = 0x010B
FILE_RELOCS_STRIPPED = 0x0001
DIRECTORY_BASE_RELOCATION = 5


class PeError(Exception):
    pass


class PeSection:
    def __init__(self, name, virtual_size, rva, raw_size, raw_offset, relocation_count, characteristics):
        self.name, self.virtual_size, self.rva = name, virtual_size, rva
        self.raw_size, self.raw_offset = raw_size, raw_offset
        self.relocation_count, self.characteristics = relocation_count, characteristics


class Pe32:
    # Offsets of the fields read, within the optional header.
    _OPTIONAL = {"Magic": (0, "H"), "AddressOfEntryPoint": (16, "I"), "ImageBase": (28, "I"),
                 "SectionAlignment": (32, "I"), "FileAlignment": (36, "I"), "SizeOfImage": (56, "I"),
                 "SizeOfHeaders": (60, "I"), "Subsystem": (68, "H"), "NumberOfRvaAndSizes": (92, "I")}

    def __init__(self, data):
        self.data = bytes(data)
        if len(data) < 0x40 or data[:2] != b"MZ":
            raise PeError("no DOS header")
        (pe,) = struct.unpack_from("<I", data, 0x3C)
        if pe + 24 > len(data) or data[pe:pe + 4] != b"PE\0\0":
            raise PeError("no PE signature")
        (self.machine, count, _stamp, self.symbol_table, self.symbol_count, optional_size,
         self.characteristics) = struct.unpack_from("<HHIIIHH", data, pe + 4)
        self.optional_offset = pe + 24
        if optional_size < 96 or self.optional_offset + optional_size > len(data):
            raise PeError(f"optional header of {optional_size} bytes")
        self.optional = {}
        for name, (offset, kind) in self._OPTIONAL.items():
            (self.optional[name],) = struct.unpack_from("<" + kind, data, self.optional_offset + offset)
        if self.optional["Magic"] != PE32_MAGIC:
            raise PeError(f"optional header magic {self.optional['Magic']:#x} is not PE32")
        self.directories = []
        for i in range(min(self.optional["NumberOfRvaAndSizes"], (optional_size - 96) // 8)):
            self.directories.append(struct.unpack_from("<II", data, self.optional_offset + 96 + 8 * i))
        self.sections = []
        table = self.optional_offset + optional_size
        for i in range(count):
            at = table + 40 * i
            if at + 40 > len(data):
                raise PeError("section table truncated")
            name = data[at:at + 8].rstrip(b"\0").decode("ascii", "replace")
            vsize, rva, raw_size, raw_offset, _relocs_at, _lines, relocation_count, _line_count, flags = \
                struct.unpack_from("<IIIIIIHHI", data, at + 8)
            self.sections.append(PeSection(name, vsize, rva, raw_size, raw_offset, relocation_count, flags))
        self.headers_end = table + 40 * count

    @property
    def image_base(self):
        return self.optional["ImageBase"]

    def directory(self, index):
        return self.directories[index] if index < len(self.directories) else (0, 0)

    def section_at(self, rva, length=1):
        """The section whose contents in the file hold [rva, rva + length)."""
        for s in self.sections:
            if s.rva <= rva and rva + length <= s.rva + min(s.virtual_size, s.raw_size):
                return s
        return None

    def read(self, rva, length):
        s = self.section_at(rva, length)
        if s is None:
            raise PeError(f"{length} bytes at RVA {rva:#x} lie in no section's file contents")
        start = s.raw_offset + rva - s.rva
        return self.data[start:start + length]
