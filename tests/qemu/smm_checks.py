"""SMRAM and the processors' SMM bases as the boot leaves them: the module's
CPU_SMM_BASES_HOB against the plan the rules give, where each processor
enters SMM after the boot (the ROM's collector sits at 0x38000 and at every
planned entry point, and reports which one each processor came through and
the SMBASE its save state holds), the marks and the cleared parts of the
reserved region the relocation leaves, and the SMM range registers as QEMU
has them. Each check takes (scenario, report) and returns its problems.

The module moves the SMBASEs only on an S3 resume whose CpuS3Resume variable
is not 0; on every other boot each processor must still enter at 0x38000
with the default SMBASE 0x30000."""
import struct
import uuid

import handoff_checks
import serial_report

SMM_BASES_HOB_GUID = uuid.UUID("AB1BBFF5-2655-4E78-B442-0D264844B428").bytes_le
GUID_EXTENSION_HOB = 0x0004
DEFAULT_SMBASE = 0x30000
SMRAM_SIZE = 0x800000
RESERVED_OFFSET, RESERVED_SIZE = 0x400000, 0x400000
# The parts of the reserved region the first relocated processor clears.
CLEARED_PARTS = [(0x500000, 0x8000), (0x600000, 0x200000)]
# What the ROM fills SMRAM with before the dispatch (firmware/qemu/core/smram_seed.h).
SMRAM_SEED = 0x5EEDC0DE
RELOCATED_MARK = 1              # the relocation writes it at new SMBASE + 0x8004
BLOCK_SIZE, BLOCK_SLOTS = 0xF800, 31
SMRR_BASE, SMRR_MASK, PACKAGE_RANGE_BASE, PACKAGE_RANGE_MASK = 0x1F2, 0x1F3, 0x1F4, 0x1F5
MTRR_CAP_SMRR, MTRR_CAP_PACKAGE_RANGE = 1 << 11, 1 << 12



def relocates(scenario):
    """Whether the boot moves the SMBASEs: an S3 resume with a CpuS3Resume
    value that is not 0."""
    return scenario.boot_mode == 0x11 and bool(scenario.s3_resume)


def smram_base(report):
    return report.machine.num("smram-base")


def planned_smbases(base, count, bsp_number):
    """SMBASE of each processor number: the BSP S - 0x8000 (its entry point
    S); the others from S - 0x7C00 up in steps of 0x400, a block counter
    counting every processor, the BSP included, and a full block (31 counts)
    sending the next to a block of its own from S + 0x7800 on, 0xF800 apart.
    The first block, whose first entry point is the BSP's, holds at most 30
    APs also where the BSP's number is 30 or more and its count falls in a
    later block: a 31st would get S - 0x400, whose entry point lies in the
    BSP's save-state area."""
    bases, counter, following, next_block = [], 0, base - 0x7C00, base + 0x7800
    first_block, first_block_aps = True, 0
    for number in range(count):
        counter += 1
        if number == bsp_number:
            bases.append(base - 0x8000)
            continue
        bases.append(following)
        first_block_aps += first_block
        if counter < BLOCK_SLOTS and not (first_block and first_block_aps == BLOCK_SLOTS - 1):
            following += 0x400
        else:
            following, next_block, counter, first_block = next_block, next_block + BLOCK_SIZE, 0, False
    return bases


def processor_numbers(scenario):
    """APIC ID -> processor number (ascending APIC-ID order)."""
    return {apic: number for number, apic in enumerate(sorted(scenario.apic_ids))}


def bsp_number(scenario):
    return processor_numbers(scenario)[handoff_checks.final_bsp_apic(scenario)]


def smm_bases_hobs(report):
    """(address, bytes) of every HOB of the GUID."""
    return [(address, data) for address, hob_type, data in report.hobs()
            if hob_type == GUID_EXTENSION_HOB and data[8:24] == SMM_BASES_HOB_GUID]


def decoded(data):
    fields = dict(zip(("SmramBase", "SmramSize", "FreeSmramBase", "FreeSmramSize", "ReservedRegionBase",
                       "ReservedRegionSize"), struct.unpack_from("<6I", data, 0x18)))
    fields["NumberOfCpus"], fields["BspCpuNumber"] = struct.unpack_from("<HH", data, 0x30)
    count = min(fields["NumberOfCpus"], (len(data) - 0x34) // 4)
    fields["SmBase"] = list(struct.unpack_from(f"<{count}I", data, 0x34))
    return fields


def expected_hob_fields(scenario, report):
    base, n, bsp = smram_base(report), scenario.cpu_count, bsp_number(scenario)
    bases = planned_smbases(base, n, bsp)
    highest = max(bases, default=0)
    free = highest + 0x10000 if highest > 0xBFFFF else base
    return {"SmramBase": base, "SmramSize": SMRAM_SIZE, "FreeSmramBase": free,
            "FreeSmramSize": base + SMRAM_SIZE - free - RESERVED_SIZE, "ReservedRegionBase": base + RESERVED_OFFSET,
            "ReservedRegionSize": RESERVED_SIZE, "NumberOfCpus": n, "BspCpuNumber": bsp, "SmBase": bases}


def smm_bases_hob_holds_the_plan(scenario, report):
    """One CPU_SMM_BASES_HOB, created with 0x34 + 4 x n bytes, holding SMRAM,
    its free part and the reserved region, the processor count, the BSP's
    number and every processor's SMBASE by the rules; the ROM's own reading
    of it (the smm-bases line, from which it placed its entry points) the
    same."""
    hobs = smm_bases_hobs(report)
    line = report.first("smm-bases")
    if line is None:
        return ["no smm-bases line"]
    if len(hobs) != 1 or line.num("hobs") != 1:
        return [f"expected one CPU_SMM_BASES_HOB, the list has {len(hobs)}, the ROM found {line['hobs']}"]
    address, data = hobs[0]
    problems = []
    n = scenario.cpu_count
    created = [r for r in report.calls("CreateHob") if r.num("address") == address]
    asked = 0x34 + 4 * n
    if len(created) != 1 or created[0].num("length") != asked:
        problems.append(f"the HOB was created as {created}, expected one CreateHob of {asked:#x} bytes")
    # The ROM's CreateHob rounds the length up to 8 and fills the rounding
    # with zeros.
    if len(data) != (asked + 7) & ~7 or any(data[asked:]):
        problems.append(f"the HOB is {len(data):#x} bytes, expected {asked:#x} rounded up to 8, zeros past it")
    got = decoded(data)
    for name, value in expected_hob_fields(scenario, report).items():
        if got[name] != value:
            shown = [hex(v) for v in value] if isinstance(value, list) else hex(value)
            problems.append(f"{name} {[hex(v) for v in got[name]] if isinstance(got[name], list) else hex(got[name])}, "
                            f"expected {shown}")
    for key, name in (("smram-base", "SmramBase"), ("free-base", "FreeSmramBase"), ("free-size", "FreeSmramSize"),
                      ("reserved-base", "ReservedRegionBase"), ("cpus", "NumberOfCpus"),
                      ("bsp-number", "BspCpuNumber")):
        if line.num(key) != got[name]:
            problems.append(f"the ROM read {key}={line[key]} from the HOB, which holds {got[name]:#x}")
    return problems


def expected_smbase(scenario, report, apic):
    """The SMBASE a processor must have after the boot: its planned one
    where the boot relocates, else the default."""
    if not relocates(scenario):
        return DEFAULT_SMBASE
    bases = planned_smbases(smram_base(report), scenario.cpu_count, bsp_number(scenario))
    return bases[processor_numbers(scenario)[apic]]


def smm_entered_where_the_boot_leaves_it(scenario, report):
    """Every processor, the one running the ROM included (smm-self), enters
    SMM at the entry point of the SMBASE the boot leaves it with (the plan's
    after a relocation, else 0x30000), and its save state holds that SMBASE:
    an SMI sent after the boot lands at the new base, in both rounds for the
    APs. A machine without SMM (KVM) cannot show it."""
    if scenario.kvm:
        return []
    problems = []
    own = report.all("smm-self")
    if len(own) != 1:
        problems.append(f"expected one smm-self line, got {len(own)}")
    lines = [("self", r) for r in own] + [(r["source"], r) for r in report.cpus() if r["source"] != "bsp"]
    for source, line in lines:
        apic = line.num("apic")
        want = expected_smbase(scenario, report, apic)
        entry, smbase = line.num("smm-entry"), line.num("smbase")
        if entry != want or smbase != want:
            problems.append(f"processor {apic:#x} ({source}) entered SMM at SMBASE {entry:#x} + 0x8000 with "
                            f"SMBASE {smbase:#x} in its save state, expected {want:#x}")
        if line.num("smm-revision") & 0x20000 == 0:
            problems.append(f"processor {apic:#x}: save-state revision {line['smm-revision']} without SMBASE relocation")
    return problems


def relocation_marks_and_reserved_parts(scenario, report):
    """Where the boot relocates: 1 at every planned SMBASE + 0x8004, and both
    parts of the reserved region (S + 0x500000, 0x8000 bytes; S + 0x600000,
    0x200000 bytes) cleared. Elsewhere SMRAM keeps the ROM's seed there."""
    moved = relocates(scenario)
    problems = []
    base = smram_base(report)
    parts = [(r.num("address"), r.num("length"), r["holds"]) for r in report.all("smram-part")]
    want_holds = "zeros" if moved else "seed"
    if [(a, n) for a, n, _ in parts] != [(base + o, n) for o, n in CLEARED_PARTS]:
        problems.append(f"smram-part lines {parts}, expected the parts {[(hex(base + o), hex(n)) for o, n in CLEARED_PARTS]}")
    for address, length, holds in parts:
        if holds != want_holds:
            problems.append(f"the reserved part at {address:#x} ({length:#x} bytes) holds {holds}, expected {want_holds}")
    want_mark = RELOCATED_MARK if moved else SMRAM_SEED
    for line in report.all("smm-plan"):
        if line["inside-smram"] != "yes":
            problems.append(f"processor number {line['number']}: SMBASE {line['smbase']} outside SMRAM")
        elif line.num("entry-mark") != want_mark:
            problems.append(f"processor number {line['number']}: {line['entry-mark']} at SMBASE {line['smbase']} + "
                            f"0x8004, expected {want_mark:#x}")
    return problems


def smm_range_registers_as_qemu_has_them(scenario, report):
    """QEMU's MTRR capability (MSR 0xFE) has neither SMRR (bit 11) nor the
    package range registers (bit 12), so the relocation stub jumps over its
    SMRR writes and the package range step does not run; QEMU reads the
    registers 0x1F2-0x1F5 as 0 and drops writes, so what the stub would have
    written cannot show there (docs/qemu.md). Under KVM the registers do not
    exist at all: nothing to show."""
    if scenario.kvm:
        return []
    problems = []
    for line in (r for r in report.cpus() if r["source"] in serial_report.FINAL_SOURCES):
        who = f"{line['source']} {line['apic']}"
        cap = line.num("msr.0xfe")
        if cap & (MTRR_CAP_SMRR | MTRR_CAP_PACKAGE_RANGE):
            problems.append(f"{who}: MSR 0xFE {cap:#x} claims SMRR or package range registers, which QEMU 7.2 lacks")
        for msr in (SMRR_BASE, SMRR_MASK, PACKAGE_RANGE_BASE, PACKAGE_RANGE_MASK):
            if line.num(f"msr.{msr:#x}") != 0:
                problems.append(f"{who}: MSR {msr:#x} reads {line[f'msr.{msr:#x}']}, QEMU has it read 0")
    return problems


CHECKS = [
    smm_bases_hob_holds_the_plan,
    smm_entered_where_the_boot_leaves_it,
    relocation_marks_and_reserved_parts,
    smm_range_registers_as_qemu_has_them,
]
