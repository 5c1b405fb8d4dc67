"""Where QEMU's q35 puts the RAM and where the ROM must put SMRAM in it: the
harness's own model, against which the ROM's choice (from QEMU's fw_cfg
etc/e820) and the memory map it hands a kernel are checked.

QEMU 7.2's q35 keeps all RAM below 4 GB up to 2.75 GB; from 2.75 GB on it
keeps 2 GB there and puts the rest at 4 GB. The ROM's default SMRAM is the
highest the SMRAM base register reaches (bits 31:26, 64-MB steps, + 48 MB;
8 MB long) that ends at or below the RAM under 4 GB."""
import re

MIB = 1 << 20
FOUR_GB = 1 << 32
Q35_HIGH_RAM_FROM = 0xB0000000   # -m at or above this: 2 GB below 4 GB, the rest above
Q35_LOW_RAM_WHEN_SPLIT = 0x80000000
SMRAM_SIZE = 8 * MIB
REGISTER_STEP = 64 * MIB
BASE_OFFSET = 48 * MIB
E820_RAM, E820_RESERVED = 1, 2
SIZE = re.compile(r"^(\d+)([KMGT]?)B?$", re.IGNORECASE)


def parse_size(text):
    """Bytes of QEMU's -m SIZE (a plain number is megabytes)."""
    m = SIZE.match(text.strip())
    if not m:
        raise ValueError(f"-m {text}: not a size QEMU takes (e.g. 504M, 8G)")
    unit = m.group(2).upper() or "M"
    return int(m.group(1)) << {"K": 10, "M": 20, "G": 30, "T": 40}[unit]


def q35_ram(memory):
    """(bytes below 4 GB, bytes from 4 GB up) of an -m SIZE on q35."""
    size = parse_size(memory)
    low = Q35_LOW_RAM_WHEN_SPLIT if size >= Q35_HIGH_RAM_FROM else size
    return low, size - low


def smram_base_of(register):
    return (register & 0xFC000000) + BASE_OFFSET


def default_smram_register(low_ram_top):
    """The highest register whose SMRAM ends at or below the top; None when
    none does (the ROM refuses the machine)."""
    if low_ram_top < BASE_OFFSET + SMRAM_SIZE:
        return None
    return ((min(low_ram_top, FOUR_GB) - BASE_OFFSET - SMRAM_SIZE) // REGISTER_STEP) * REGISTER_STEP


def refused_for_memory(scenario):
    """Why the ROM refuses the scenario's machine for its RAM (None: it does not)."""
    low, _ = q35_ram(scenario.memory)
    register = scenario.smram_register if scenario.smram_register is not None else default_smram_register(low)
    if register is None or smram_base_of(register) + SMRAM_SIZE > low or smram_base_of(register) < 32 * MIB:
        return "smram-outside-ram"
    return None


def smram_at_the_top_of_low_ram(scenario, report):
    """The ROM found the RAM below 4 GB that q35 keeps for -m, and put SMRAM
    at its top as near as the register's steps allow (the scenario's own
    register where it gives one)."""
    machine = report.machine
    low, _ = q35_ram(scenario.memory)
    problems = []
    if machine.num("ram-below-4g") != low:
        problems.append(f"the ROM found {machine.num('ram-below-4g'):#x} bytes of RAM below 4 GB, "
                        f"q35 keeps {low:#x} there for -m {scenario.memory}")
    want = scenario.smram_register if scenario.smram_register is not None else default_smram_register(low)
    if machine.num("smram-register") != want:
        problems.append(f"SMRAM base register {machine['smram-register']}, expected {want:#x} "
                        f"({'the scenario' if scenario.smram_register is not None else 'the top of the low RAM'})")
    if machine.num("smram-base") != smram_base_of(machine.num("smram-register")):
        problems.append(f"smram-base {machine['smram-base']} is not what the module reads from the register")
    return problems


def e820_entries(report):
    return [(r.num("base"), r.num("length"), r.num("type")) for r in report.all("e820")]


def write_back_ranges(ranges):
    """[(start, end)] that the variable MTRRs {reg: (base, size, type)} make
    write-back (default type uncacheable; contiguous ranges; several ranges
    over an address write-back only when all are)."""
    points = sorted({p for base, size, _ in ranges.values() for p in (base, base + size)})
    out = []
    for start, end in zip(points, points[1:]):
        types = {t for base, size, t in ranges.values() if base <= start < base + size}
        if types == {6}:
            if out and out[-1][1] == start:
                out[-1] = (out[-1][0], end)
            else:
                out.append((start, end))
    return out


def usable_ram_outside_write_back(entries, ranges):
    """The usable parts of the map above 1 MB that the MTRRs do not make
    write-back: [(start, end)]."""
    cached = write_back_ranges(ranges)
    outside = []
    for base, length, kind in entries:
        if kind != E820_RAM or base + length <= MIB:
            continue
        at, end = max(base, MIB), base + length
        for start, stop in cached:
            if start <= at < stop:
                at = min(stop, end)
        if at < end:
            outside.append((at, end))
    return outside


def ram_left_out(entries, memory):
    """The RAM that q35 has for -m and the map does not list at all."""
    low, high = q35_ram(memory)
    missing = []
    for start, end in ((0, low), (FOUR_GB, FOUR_GB + high)):
        at = start
        for base, length, _ in sorted(entries):
            if base <= at < base + length:
                at = base + length
        if at < end:
            missing.append((at, end))
    return missing
