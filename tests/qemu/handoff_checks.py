"""What the module hands on: CPU_INFO_HOB, the CPU HOB, the private PPI,
the self-test reports, and the BSP it leaves in charge. Each check takes
(scenario, report) and returns its problems; the expectations come from the
rules and from the registers the ROM reports of QEMU's processors."""
import struct
import uuid

import cpu_info_hob
import mp_state
import serial_report

PROGRESS, ERROR_MAJOR = 0x00000001, 0x80000002
BIST_FAILURE, BSP_SELECTION, SMM_INIT = 0x00011004, 0x00011005, 0x00011008
BIST_DATA_GUID = uuid.UUID("CD541D77-6699-4B36-A31E-1AA4C5D5B946").bytes_le
PRIVATE_PPI = "d9389382-08d8-4f7e-bfb0-1762fb5af335"
PRIVATE_PPI_SIZE, PPI_DESCRIPTOR_SIZE = 0x14, 0xC
PPI_END_OF_LIST = 0x80000010
FAMILY_WHERE_4_PASSES = 0x106A0
IO_ADDRESS_BITS = 0x10


def final_lines(report):
    """Each processor's register line, in processor-number (APIC-ID) order."""
    return sorted((r for r in report.cpus() if r["source"] in serial_report.FINAL_SOURCES), key=lambda r: r.num("apic"))


def final_bsp_apic(scenario):
    return scenario.final_bsp_apic if scenario.final_bsp_apic is not None else scenario.apic_ids[0]


def booted_on(report):
    role = report.first("bsp-role")
    return role.num("booted-on") if role is not None else report.machine.num("bsp-apic")


def expected_bist(scenario, report):
    """APIC ID -> Bist as the records hold it in the end: 0 from the wake-up
    (QEMU's processors pass their self-test), replaced by the platform's list
    (the scenario's, else the processor that booted with its reset EAX) for
    processors that exist; on the family 0x106A0 a 4 counts as a pass."""
    lines = final_lines(report)
    bist = {line.num("apic"): 0 for line in lines}
    pairs = scenario.bist_pairs if scenario.bist_pairs is not None else \
        [(report.machine.num("bsp-apic"), report.machine.num("bsp-bist"))]
    for apic, value in pairs:
        if apic in bist:
            bist[apic] = value
    bsp = next((line for line in lines if line.num("apic") == booted_on(report)), None)
    if bsp is not None and bsp.num("cpuid1.eax") & 0xFFFF0 == FAMILY_WHERE_4_PASSES:
        bist = {apic: 0 if value == 4 else value for apic, value in bist.items()}
    return bist


def bist_status_data(value):
    """CPU_BIST_STATUS_DATA: HeaderSize 0x14, Size 4, the type GUID, the BIST."""
    return (struct.pack("<HH", 0x14, 4) + BIST_DATA_GUID + struct.pack("<I", value)).hex()


def handoff_status_codes(scenario, report):
    """(type, value, instance, data) the hand-off steps report after the start
    of the AP initialization: one self-test failure per processor whose Bist
    is not 0, in processor-number order, then the BSP selection when the BSP
    moves, then the SMM step's progress code."""
    codes = [(ERROR_MAJOR, BIST_FAILURE, apic & 0xFF, bist_status_data(value))
             for apic, value in sorted(expected_bist(scenario, report).items()) if value != 0]
    if final_bsp_apic(scenario) != booted_on(report):
        codes.append((PROGRESS, BSP_SELECTION, 0, "none"))
    codes.append((PROGRESS, SMM_INIT, 0, "none"))
    return codes


def the_cpu_info_hob(report):
    found = cpu_info_hob.find(report)
    if len(found) != 1:
        return None, [f"expected one CPU_INFO_HOB, found {len(found)}"]
    return found[0], []


def cpu_info_hob_as_the_rules_give(scenario, report):
    """One CPU_INFO_HOB of the length the module asks for (rounded up to 8 by
    the ROM's CreateHob, the rest zeros): the processor count, the final
    BSP's number, the fixed bytes, the SMRAM fields the SMM step writes
    (kind 2, the ROM's SMRAM base, high half 0, 8 MB), the AND of every
    processor's feature words, and one record per processor in APIC-ID order
    as that processor's registers give it, Bist as the self-test results
    leave it."""
    (address, data), problems = the_cpu_info_hob(report)
    if problems:
        return problems
    lines = final_lines(report)
    n = len(lines)
    asked = cpu_info_hob.module_length(n)
    created = [r for r in report.calls("CreateHob") if r.num("status") == 0 and r.num("address") == address]
    if len(created) != 1 or created[0].num("length") != asked:
        problems.append(f"CPU_INFO_HOB not created with length {asked:#x}: {created}")
    if len(data) != (asked + 7) & ~7 or any(data[asked:]):
        problems.append(f"CPU_INFO_HOB is {len(data):#x} bytes, expected {asked:#x} rounded up to 8, zeros past it")
    apics = [line.num("apic") for line in lines]
    final = final_bsp_apic(scenario)
    head = {"CpuCount": (data[0x18], n), "BspIndex": (data[0x19], apics.index(final) if final in apics else None),
            "byte 0x1A": (data[0x1A], 1), "SMRAM fields": (data[cpu_info_hob.SMRAM_FIELDS],
                             struct.pack("<IIII", 2, report.machine.num("smram-base"), 0, SMRAM_SIZE)),
            "word 0x2B": (struct.unpack_from("<H", data, 0x2B)[0], 0x40),
            "CommonFeatureWords": (list(struct.unpack_from("<8I", data, cpu_info_hob.COMMON_WORDS)),
                                   cpu_info_hob.common_words(lines))}
    for what, (got, want) in head.items():
        if got != want:
            problems.append(f"CPU_INFO_HOB {what}: {got}, expected {want}")
    if len(data) < cpu_info_hob.RECORDS + cpu_info_hob.RECORD_LENGTH * n:
        return problems + [f"CPU_INFO_HOB too short for {n} records"]
    bist = expected_bist(scenario, report)
    for number, (got, line) in enumerate(zip(cpu_info_hob.records(data, n), lines)):
        want = cpu_info_hob.expected_record(line, bist[line.num("apic")])
        for name, g, w in zip(cpu_info_hob.RECORD_FIELDS, got, want):
            if g != w:
                problems.append(f"CPU_INFO_HOB record {number} (APIC ID {line['apic']}) {name}: {g:#x}, expected {w:#x}")
    return problems


def cpu_hob_as_the_rules_give(scenario, report):
    """One CPU HOB (the ROM creates none): 16 bytes, the BSP's physical-address
    width as the memory space, 16 I/O address bits, reserved bytes 0."""
    import checks
    hobs = [(a, d) for a, t, d in report.hobs() if t == cpu_info_hob.CPU_HOB]
    if len(hobs) != 1:
        return [f"expected one CPU HOB, found {len(hobs)}"]
    data = hobs[0][1]
    bsp = next(line for line in final_lines(report) if line.num("apic") == booted_on(report))
    want = struct.pack("<HHI", cpu_info_hob.CPU_HOB, 16, 0) + bytes([checks.physical_address_bits(bsp),
                                                                    IO_ADDRESS_BITS]) + bytes(6)
    return [] if data == want else [f"CPU HOB {data.hex()}, expected {want.hex()}"]


def private_ppi_handed_on(scenario, report):
    """After the entry returned, the core finds the private PPI by its GUID:
    installed once through a 12-byte pool descriptor (PPI, end of list), the
    0x14-byte interface in pool, MpContext the MP control block, Policy the
    entry's first allocation (the policy's) where the store has a Setup
    variable, else 0 (no policy),
    S3ResumeData the CpuS3Resume value on an S3 resume with it and 0
    otherwise, CpuInfoHob the CPU_INFO_HOB of the list, WaitEach 0."""
    line = report.first("private-ppi")
    if line is None or line.num("status") != 0:
        return [f"the core did not locate the private PPI: {line}"]
    problems = []
    pools = [r for r in report.calls("AllocatePool") if r.num("status") == 0]
    installed = [r for r in report.calls("InstallPpi") if r["guid"] == PRIVATE_PPI]
    if len(installed) != 1:
        problems.append(f"the private PPI installed {len(installed)} times")
    context_calls = [r for r in pools if r.num("size") == mp_state.MP_CONTEXT_SIZE]
    has_setup = any(v["name"] == "Setup" for v in scenario.all_variables)
    hob, why = the_cpu_info_hob(report)
    s3 = scenario.s3_resume if scenario.boot_mode == 0x11 and scenario.s3_resume is not None else 0
    want = {"flags": PPI_END_OF_LIST,
            "mp-context": context_calls[0].num("address") if context_calls else None,
            "policy": (pools[0].num("address") if pools else None) if has_setup else 0,
            "s3-resume-data": s3,
            "cpu-info-hob": hob[0] if hob else None,
            "wait-each": 0}
    for field, value in want.items():
        if line.num(field) != value:
            problems.append(f"private PPI {field} {line[field]}, expected {value if value is None else hex(value)}")
    for field, size in (("interface", PRIVATE_PPI_SIZE), ("descriptor", PPI_DESCRIPTOR_SIZE)):
        if not any(r.num("address") == line.num(field) and r.num("size") == size for r in pools):
            problems.append(f"private PPI {field} {line[field]} is no pool buffer of {size:#x} bytes")
    listed = [r for r in report.all("ppi") if r["guid"] == PRIVATE_PPI]
    if [r.num("interface") for r in listed] != [line.num("interface")]:
        problems.append(f"the PPI list holds the private PPI as {listed}")
    return problems


def least_featured_is_bsp(scenario, report):
    """The BSP in the end is the processor with the fewest feature bits (the
    lowest APIC ID on a tie), by the CPUID the processors report, and the
    scenario's: the core runs on it after the entry returned, the MP control
    block names it; the processor that booted is the one QEMU started first."""
    lines = final_lines(report)
    role = report.first("bsp-role")
    if not lines or role is None:
        return ["no register lines or no bsp-role line"]
    problems = []
    chosen = lines[cpu_info_hob.least_featured(lines)].num("apic")
    final = final_bsp_apic(scenario)
    if chosen != final:
        problems.append(f"the least-featured processor is APIC ID {chosen:#x}, the scenario expects {final:#x}")
    if role.num("runs-on") != final or role.num("booted-on") != scenario.apic_ids[0]:
        problems.append(f"the core booted on {role['booted-on']} and runs on {role['runs-on']} after the entry, "
                        f"expected {scenario.apic_ids[0]:#x} and {final:#x}")
    context, why = mp_state.mp_context(report)
    if context is None:
        return problems + [why]
    apics = [line.num("apic") for line in lines]
    if final in apics and context["BspIndex"] != apics.index(final):
        problems.append(f"BspIndex {context['BspIndex']}, the final BSP's number is {apics.index(final)}")
    return problems


SMRAM_SIZE = 0x800000


POWER_MGMT_HOB_GUID = uuid.UUID("982D8C6F-F6F6-4135-A309-A4593EA56417").bytes_le
POWER_MGMT_HOB_LENGTH = 0x2C  # the ROM's CreateHob rounds it to 0x30, zeros after
POWER_LIMITS_PROGRAMMABLE = 1 << 29  # MSR 0xCE
POWER_LIMIT_FAMILIES = (0x206A0, 0x206D0, 0x306A0)
OLDER_LIMIT_UNITS = 3  # eighths


def power_mgmt_hob_where_limits_programmable(scenario, report):
    """One power-management HOB where the BSP's MSR 0xCE bit 29 says the
    power limits are programmable, none elsewhere (QEMU reads 0xCE as 0, so
    on QEMU there is none). Where there is one: created with 0x2C bytes, the
    limit kind of the BSP's family (1 on the power-limit families, with the
    units of MSR 0x606, which the module never writes; 0 elsewhere, both
    units in eighths)."""
    bsp = final_lines(report)[[r.num("bsp") for r in final_lines(report)].index(1)]
    found = [(a, d) for a, t, d in report.hobs()
             if t == cpu_info_hob.GUID_EXTENSION_HOB and d[8:24] == POWER_MGMT_HOB_GUID]
    programmable = bool(bsp.num("msr.0xce") & POWER_LIMITS_PROGRAMMABLE)
    if len(found) != (1 if programmable else 0):
        return [f"{len(found)} power-management HOBs, MSR 0xCE {bsp['msr.0xce']} on the BSP"]
    if not found:
        return []
    data = found[0][1]
    created = [c for c in report.calls("CreateHob") if c.num("length") == POWER_MGMT_HOB_LENGTH]
    problems = [] if created else [f"no CreateHob of {POWER_MGMT_HOB_LENGTH:#x} bytes"]
    if any(data[POWER_MGMT_HOB_LENGTH:]):
        problems.append("the power-management HOB's padding is not zeros")
    power_limit_family = bsp.num("cpuid1.eax") & 0xFFFFFFF0 in POWER_LIMIT_FAMILIES
    units = bsp.num("msr.0x606")
    want = {0x18: 1, 0x19: units & 0xF, 0x1B: (units >> 16) & 0xF} if power_limit_family else \
        {0x18: 0, 0x19: OLDER_LIMIT_UNITS, 0x1A: OLDER_LIMIT_UNITS}
    problems += [f"power-management HOB byte {offset:#x}: {data[offset]:#x}, expected {value:#x}"
                 for offset, value in want.items() if data[offset] != value]
    return problems


CHECKS = [cpu_info_hob_as_the_rules_give, cpu_hob_as_the_rules_give, private_ppi_handed_on, least_featured_is_bsp,
          power_mgmt_hob_where_limits_programmable]
