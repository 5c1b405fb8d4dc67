"""What a boot on QEMU must show, read from the serial report. Checks are
grouped by behaviour; each takes (scenario, report) and returns a list of
problems (empty: the check holds). A later issue adds its checks to CHECKS
and, where the expectation changes, to the expected_* functions."""

import json
import os

import ap_stack_checks
import end_of_pei_checks
import handoff_checks
import memory_layout
import mp_state
import mtrr_plan
import platform_reset_checks
import smm_checks
import thread_init_checks
import serial_report

PROGRESS = 0x00000001
ERROR_MINOR = 0x40000002
ERROR_MAJOR = 0x80000002

STALL_PPI = "1f4c6f90-b06b-48d8-a201-bae5f1cd7d56"
VARIABLE_PPI = "3cdc90c6-13fb-4a75-9e79-59e9dd78b9fa"
END_OF_PEI_PPI = "605ea650-c65c-42e1-ba80-91a52ab618c6"
MODULE_IMAGE_BASE = 0xFFE00000
MODULE_FILE = "d7b4d95f-f74e-4e95-883d-3ce8dc49b72f"
SETUP_COPY_SIZE = 0x90D
POOL_HOB = 0x0007
HANDOFF_HOB = 0x0001
END_HOB = 0xFFFF
KNOWN_HOB_TYPES = {HANDOFF_HOB, 0x0002, 0x0004, 0x0006, POOL_HOB, END_HOB}


MICROCODE_UPDATES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "firmware", "qemu",
                                 "microcode-updates.json")


def rom_microcode_updates(scenario):
    """The updates of the microcode file the scenario's ROM holds."""
    if scenario.microcode_updates is not None:
        return scenario.microcode_updates
    with open(MICROCODE_UPDATES) as f:
        return json.load(f)


def microcode_walk_finds(contents, signature, platform_bit):
    """Whether the module's walk over the updates of a microcode file (its
    contents, as fv_builder lays them out) returns one for the signature and
    platform bit. It stops where the module's does: an update header past
    the file, a header version other than 1, an extended table (read where
    TotalSize exceeds 48 + DataSize) past the file or of 20 signatures or
    more, a step of 0 or one that reaches the file's end."""
    import struct
    end = len(contents)
    at = 0
    while True:
        if at + 48 > end:
            return False
        version, _, _, sig, _, _, flags, data_size, total_size = struct.unpack_from("<IiIIIIIII", contents, at)
        if version != 1:
            return False
        if sig == signature and flags & platform_bit:
            return True
        if total_size > data_size + 48:
            table = at + 48 + data_size
            if table + 20 > end:
                return False
            count = struct.unpack_from("<I", contents, table)[0]
            if count >= 20 or table + 20 + 12 * count > end:
                return False
            for i in range(count):
                sig, flags = struct.unpack_from("<II", contents, table + 20 + 12 * i)
                if sig == signature and flags & platform_bit:
                    return True
        step = (0x800 if data_size == 0 else total_size) + 15 & ~15
        if step == 0 or at + step >= end:
            return False
        at += step


def rom_has_microcode_for(scenario, report):
    """Whether the module's search finds an update for the processors QEMU
    started (one CPU model: the first reported processor's signature, and its
    platform ID from MSR 0x17 bits 52:50) in the scenario's ROM. Only the
    volume at 0xFF9B0000 holds a microcode file (rom-layout.json), its first
    file; the boot volume has none."""
    import fv_builder  # on the path of run-all
    cpus = report.cpus()
    if not cpus:
        return True
    signature = cpus[0].num("cpuid1.eax")
    platform_bit = 1 << ((cpus[0].num("msr.0x17") >> 50) & 7 if "msr.0x17" in cpus[0].fields else 0)
    contents = fv_builder.microcode_file_contents(rom_microcode_updates(scenario))
    return microcode_walk_finds(contents, signature, platform_bit)


def microcode_as_expected(scenario, report):
    """The scenarios of the signature families each find their update in the
    ROM's microcode file; one whose file holds none finds none."""
    if scenario.microcode_expected is None:
        return []
    found = rom_has_microcode_for(scenario, report)
    if found == scenario.microcode_expected:
        return []
    signature = report.cpus()[0]["cpuid1.eax"] if report.cpus() else "?"
    return [f"the module's walk of the ROM's microcode file {'finds' if found else 'finds no'} update for "
            f"{signature}, the scenario expects {'one' if scenario.microcode_expected else 'none'}"]


def expected_status_codes(scenario, report=None):
    """(type, value, instance, extended data) in order, as the landed steps of
    the entry report them; the hand-off steps' codes need the report (the
    processors and their self-test results)."""
    codes = [(PROGRESS, 0x00010000, 0)]
    if scenario.boot_mode == 0x11 and scenario.s3_resume is None:
        codes.append((ERROR_MAJOR, 0x03038008, 0))
    if report is not None and not rom_has_microcode_for(scenario, report):
        codes.append((ERROR_MINOR, 0x0001100D, 0))  # no microcode update for the BSP
    codes.append((PROGRESS, 0x00011007, 0))
    codes = [code + ("none",) for code in codes]
    if report is not None:
        codes += handoff_checks.handoff_status_codes(scenario, report)
    return codes


def show_codes(codes):
    return "[" + ", ".join(f"{t:#x}/{v:#010x}/{i}" + (f"/{d}" if d != "none" else "") for t, v, i, d in codes) + "]"


# --- The boot as a whole -----------------------------------------------------

def report_well_formed(scenario, report):
    """Every line has its kind's fields, in their forms, and the end line is the last."""
    return report.malformed()


def boot_completed(scenario, report):
    problems = []
    end = report.end
    if end is None:
        return ["the report has no end line"]
    if end["result"] != "pass":
        problems.append(f"the ROM failed: {end['reason']}")
    for record in report.all("failure"):
        problems.append(f"failure recorded: {record['reason']}")
    for record in report.all("exception"):
        problems.append(f"exception: {record}")
    for record in report.calls("unprovided"):
        problems.append(f"the module called an entry the services table does not provide: {record}")
    return problems


def module_ran_in_place(scenario, report):
    dispatch = report.all("dispatch")
    returned = report.all("return")
    if len(dispatch) != 1 or len(returned) != 1:
        return [f"expected one dispatch and one return, got {len(dispatch)} and {len(returned)}"]
    problems = []
    if dispatch[0].get("image") is None or dispatch[0].num("image") != MODULE_IMAGE_BASE:
        problems.append(f"module image not at {MODULE_IMAGE_BASE:#x}: {dispatch[0]}")
    if returned[0].num("status") != 0:
        problems.append(f"the entry returned {returned[0]['status']}")
    return problems


# The depex line's result by the refusal a scenario expects.
DEPENDENCY_RESULTS = {"module-dependency-never-satisfied": "never-satisfied",
                      "module-dependency-expression-malformed": "malformed"}


def module_dependency_judged(scenario, report):
    """The ROM judged the dependency expression the module's file carries
    (rom-layout.json's, or the scenario's copy of the ROM's) before any
    dispatch: on a boot of the module it holds (permanent memory, Stall and
    read-only variable PPIs installed) and the dispatch follows; a variant's
    that names a PPI nobody installs never holds, a damaged one is malformed."""
    import rom_variant  # on the path of run-all
    lines = [r for r in report.all("depex") if r["file"] == MODULE_FILE]
    if len(lines) != 1:
        return [f"{len(lines)} depex lines for the module's file, expected 1"]
    line, problems = lines[0], []
    expression = rom_variant.module_depex_bytes(scenario.module_depex).hex()
    if line["expression"] != expression:
        problems.append(f"the depex line's expression {line['expression']}, the ROM's file carries {expression}")
    want = DEPENDENCY_RESULTS.get(scenario.rom_refuses, "holds")
    if line["result"] != want:
        problems.append(f"the module's expression {line['result']}, expected {want}")
    dispatch = report.first("dispatch")
    if want == "holds" and (dispatch is None or report.index(dispatch) < report.index(line)):
        problems.append("the module was not dispatched after its expression held")
    return problems


# --- Status codes ------------------------------------------------------------

def status_codes_in_order(scenario, report):
    """The codes in order with their extended data (only the self-test
    failures carry any), none with a caller ID."""
    got = [code + (r["data"],) for code, r in zip(report.status_codes(), report.all("status"))]
    want = expected_status_codes(scenario, report)
    if got != want:
        return [f"status codes {show_codes(got)}, expected {show_codes(want)}"]
    return [f"status code with a caller ID: {r}" for r in report.all("status") if r["caller"] != "none"]


# --- Services and PPIs -------------------------------------------------------

def required_ppis_located(scenario, report):
    located = {r["guid"] for r in report.calls("LocatePpi") if r.num("status") == 0 and r.num("instance") == 0}
    return [f"the module did not locate {name}" for name, guid in
            (("the Stall PPI", STALL_PPI), ("the variable PPI", VARIABLE_PPI)) if guid not in located]


def boot_mode_delivered(scenario, report):
    problems = []
    if report.machine.num("boot-mode") != scenario.boot_mode:
        problems.append(f"the ROM booted with mode {report.machine['boot-mode']}, the scenario asked for "
                        f"{scenario.boot_mode:#x}")
    hobs = report.hobs()
    if hobs and int.from_bytes(hobs[0][2][12:16], "little") != scenario.boot_mode:
        problems.append("the hand-off HOB's boot mode is not the scenario's")
    if not report.calls("GetBootMode"):
        problems.append("the module never asked for the boot mode")
    return problems


def s3_resume_variable_read(scenario, report):
    reads = [r for r in report.calls("GetVariable") if r["name"] == "CpuS3Resume"]
    if scenario.boot_mode != 0x11:
        return [f"CpuS3Resume read on a normal boot: {reads}"] if reads else []
    if len(reads) != 1:
        return [f"CpuS3Resume read {len(reads)} times on S3, expected once"]
    read = reads[0]
    problems = []
    if read.num("size") != 4:
        problems.append(f"CpuS3Resume read with size {read['size']}, expected 4")
    found = read.num("status") == 0
    if found != (scenario.s3_resume is not None):
        problems.append(f"CpuS3Resume read status {read['status']} on a store that "
                        f"{'holds' if scenario.s3_resume is not None else 'lacks'} it")
    return problems


def setup_variables_read(scenario, report):
    reads = report.calls("GetVariable")
    problems = []
    setup = [r for r in reads if r["name"] == "Setup"]
    if not any(r.num("size") == SETUP_COPY_SIZE for r in setup):
        problems.append(f"Setup never read with size {SETUP_COPY_SIZE:#x}: {setup}")
    has_setup = any(v["name"] == "Setup" for v in scenario.all_variables)
    if has_setup and not any(r["name"] == "VARSTORE_OCMR_SETTINGS_NAME" for r in reads):
        problems.append("VARSTORE_OCMR_SETTINGS_NAME never read")
    return problems


def setup_copy_zero_filled(scenario, report):
    """The entry's Setup copy: the stored bytes, then zeros up to 0x90D, in
    pool memory that the ROM hands out filled with 0xAF."""
    setup = next((v for v in scenario.all_variables if v["name"] == "Setup"), None)
    stored = bytearray(int(setup["size"], 0)) if setup else bytearray()
    if setup:
        for offset, values in setup.get("patches", {}).items():
            stored[int(offset, 0):int(offset, 0) + len(values)] = bytes(values)
    want = bytes(stored) + bytes(SETUP_COPY_SIZE - len(stored))
    for _, hob_type, data in report.hobs():
        if hob_type == POOL_HOB and data[8:8 + SETUP_COPY_SIZE] == want:
            return []
    return ["no pool buffer holds the Setup copy (stored bytes, then zeros to 0x90D)"]


def pool_buffers(report):
    """(address of the buffer, its bytes) for every pool HOB."""
    return [(address + 8, data[8:]) for address, hob_type, data in report.hobs() if hob_type == POOL_HOB]


def s3_halting_idt_built(scenario, report):
    """On S3 the entry builds, in pool memory, 19 stubs "mov al, v; cli; hlt;
    jmp -4", a table of 19 interrupt gates to them with the code selector in
    force (0x10 under this ROM), and a descriptor of limit 0x97 for it. On
    any other boot none of it exists."""
    buffers = pool_buffers(report)
    stubs = bytes(b for v in range(19) for b in (0xB0, v, 0xFA, 0xF4, 0xEB, 0xFC))
    stub_blocks = [address for address, data in buffers if data[:len(stubs)] == stubs]
    if scenario.boot_mode != 0x11:
        return ["halting exception stubs built on a normal boot"] if stub_blocks else []
    if len(stub_blocks) != 1:
        return [f"expected one block of 19 halting stubs, found {len(stub_blocks)}"]
    gates = bytes()
    for v in range(19):
        handler = stub_blocks[0] + 6 * v
        gates += (handler & 0xFFFF).to_bytes(2, "little") + (0x10).to_bytes(2, "little") + \
            (0x8E00).to_bytes(2, "little") + (handler >> 16).to_bytes(2, "little")
    tables = [address for address, data in buffers if data[8:8 + len(gates)] == gates]
    if len(tables) != 1:
        return ["no table of 19 interrupt gates (selector 0x10, 0x8E00) to the stubs"]
    descriptor = (0x97).to_bytes(2, "little") + (tables[0] + 8).to_bytes(4, "little")
    if not any(data[:6] == descriptor for _, data in buffers):
        return ["no IDT descriptor (limit 0x97, base = table + 8) for the halting table"]
    return []


def end_of_pei_notified(scenario, report):
    registered = [r for r in report.calls("NotifyPpi") if r["guid"] == END_OF_PEI_PPI]
    problems = []
    if len(registered) != 1 or registered[0].num("flags") != 0x80000020:
        problems.append(f"expected one End-of-PEI registration with flags 0x80000020, got {registered}")
    returned = report.first("return")
    if registered and returned and report.index(registered[0]) > report.index(returned):
        problems.append("End of PEI registered after the entry returned")
    end_of_pei = report.first("end-of-pei")
    notified = [r for r in report.all("notify") if r["guid"] == END_OF_PEI_PPI]
    if len(notified) != 1:
        problems.append(f"End-of-PEI callback ran {len(notified)} times")
    elif end_of_pei is None or report.index(notified[0]) < report.index(end_of_pei):
        problems.append("End-of-PEI callback ran before End of PEI")
    for r in report.all("notify-return"):
        if r.num("status") != 0:
            problems.append(f"End-of-PEI callback returned {r['status']}")
    return problems


# --- HOBs --------------------------------------------------------------------

def hob_list_well_formed(scenario, report):
    hobs = report.hobs()
    if not hobs:
        return ["no HOBs in the report"]
    problems = []
    address, hob_type, data = hobs[0]
    if hob_type != HANDOFF_HOB or len(data) != 56:
        problems.append(f"the list does not start with the 56-byte hand-off HOB: type {hob_type:#x}")
    if hobs[-1][1] != END_HOB:
        problems.append("the list does not end with the end HOB")
    end_of_list = int.from_bytes(data[48:56], "little")
    if end_of_list != hobs[-1][0]:
        problems.append(f"EfiEndOfHobList {end_of_list:#x} is not the end HOB at {hobs[-1][0]:#x}")
    for address, hob_type, data in hobs:
        length = int.from_bytes(data[2:4], "little")
        if length % 8 or length != len(data):
            problems.append(f"HOB at {address:#x}: length {length:#x}")
        if hob_type not in KNOWN_HOB_TYPES:
            problems.append(f"HOB at {address:#x} of unexpected type {hob_type:#x}")
    created = {r.num("address") for r in report.calls("CreateHob") if r.num("status") == 0}
    missing = created - {a for a, _, _ in hobs}
    if missing:
        problems.append(f"HOBs the module created are not in the list: {sorted(hex(a) for a in missing)}")
    return problems


# --- Memory and processors ---------------------------------------------------

def low_memory_restored(scenario, report):
    regions = report.memory_regions()
    # 0x0 and 0x1000 hold the wake-up's mailbox and start-up stub; 0x38000
    # and 0x3FC00 are borrowed by SMBASE relocation.
    want = [(0x0, 0x20), (0x1000, 0x32), (0x38000, 0x90), (0x3FC00, 0x400)]
    if [(a, len(b)) for a, b, _ in regions] != want:
        return [f"expected the borrowed low-memory regions {want} in the report, got "
                f"{[(hex(a), hex(len(b))) for a, b, _ in regions]}"]
    return [f"low memory at {address:#x} not restored" for address, before, after in regions if before != after]


def processors_as_started(scenario, report):
    problems = []
    if report.machine.num("cpus") != scenario.cpu_count:
        problems.append(f"QEMU started {report.machine['cpus']} processors, the scenario has {scenario.cpu_count}")
    bsp = [c for c in report.cpus() if c["source"] == "bsp"]
    if len(bsp) != 1:
        return problems + [f"expected one register line of the BSP, got {len(bsp)}"]
    bsp = bsp[0]
    if scenario.signature is not None and bsp.num("cpuid1.eax") != scenario.signature:
        problems.append(f"BSP signature {bsp['cpuid1.eax']}, expected {scenario.signature:#x}")
    final = handoff_checks.final_bsp_apic(scenario)
    if bsp.num("apic") != final:
        problems.append(f"the BSP is not the processor with APIC ID {final}: {bsp['apic']}")
    return problems


# --- Multiprocessor state: counting, numbering, stacks, local APICs ---------

MODULE_VOLUME_END = 0xFFFC0000  # the module runs in place below the boot volume
CR0_PE, CR0_PG = 0x1, 0x80000000
APIC_BASE_BSP, APIC_BASE_ENABLE = 1 << 8, 1 << 11
XAPIC_BASE = 0xFEE00000

SVR_SOFTWARE_ENABLE = 1 << 8
# (register, what it is, value on the BSP, value on every AP), in xAPIC mode.
LOCAL_APIC_PROGRAMMING = [
    ("lapic.0xf0", "SVR (enabled, spurious vector 0x0F)", 0x10F, 0x10F),
    ("lapic.0x350", "LVT LINT0", 0x700, 0x10000),  # BSP: ExtINT; APs: masked
    ("lapic.0x360", "LVT LINT1", 0x400, 0x10000),  # BSP: NMI; APs: masked
]


def every_processor_reported(scenario, report):
    """QEMU's own list of processors (its MADT) is the scenario's topology, and
    each processor wrote its register line: the BSP directly, every AP in both
    SMI rounds (on a machine without SMM, once, as it parked)."""
    listed = report.first("acpi-processors")
    if listed is None:
        return ["the ROM did not list QEMU's processors"]
    ids = list(bytes.fromhex(listed["apic-ids"])) if listed["apic-ids"] != "-" else []
    problems = []
    if sorted(ids) != sorted(scenario.apic_ids) or len(ids) != report.machine.num("cpus"):
        problems.append(f"QEMU lists APIC IDs {ids}, the scenario has {scenario.apic_ids} "
                        f"and fw_cfg {report.machine.num('cpus')} processors")
    bsp_id = handoff_checks.final_bsp_apic(scenario)
    ap_rounds = ("park",) if scenario.kvm else ("smi", "smi-again")
    for source, want in (("bsp", {bsp_id}),) + tuple((r, set(ids) - {bsp_id}) for r in ap_rounds):
        lines = mp_state.processor_lines(report, source)
        if set(lines) != want or any(len(v) != 1 for v in lines.values()):
            problems.append(f"register lines from {source}: APIC IDs {sorted(lines)}, expected {sorted(want)} once each")
    for record in report.all("smi-timeout"):
        problems.append(f"AP {record['apic']} did not answer the SMI ({record['round']})")
    return problems


def processors_numbered_by_apic_id(scenario, report):
    """The module's control block counts every processor QEMU started, and its
    table numbers them 0..n-1 in ascending APIC-ID order: the BSP's entry marked
    and without a stack, AP number k idle on the stack ApStackBase + 0x1000 * k,
    in the pages allocated for the APs."""
    context, why = mp_state.mp_context(report)
    if context is None:
        return [why]
    n = scenario.cpu_count
    problems = []
    if context["CpuCount"] != n:
        return [f"CpuCount {context['CpuCount']}, QEMU started {n}"]
    table, why = mp_state.cpu_table(report, context)
    if table is None:
        return [why]
    ordered = sorted(scenario.apic_ids)
    got = [e.apic_id for e in table]
    if got != ordered:
        problems.append(f"processor table APIC IDs {got}, expected ascending {ordered}")
    bsp_number = ordered.index(handoff_checks.final_bsp_apic(scenario))
    # After a switch the processor that booted idles on the stack its
    # successor left: the two exchanged stacks.
    booted_number = ordered.index(scenario.apic_ids[0])
    stack_of = {booted_number: bsp_number} if booted_number != bsp_number else {}
    if context["BspIndex"] != bsp_number:
        problems.append(f"BspIndex {context['BspIndex']}, the BSP's place in APIC-ID order is {bsp_number}")
    pages = [r for r in report.calls("AllocatePages") if r.num("status") == 0 and r.num("pages") == n - 1]
    if n > 1 and (len(pages) != 1 or pages[0].num("address") != context["ApStackBase"]):
        problems.append(f"ApStackBase {context['ApStackBase']:#x} is not the one allocation of {n - 1} pages: {pages}")
    for number, e in enumerate(table):
        if number == bsp_number:
            if e.procedure != mp_state.BSP_PROCEDURE_MARKER or e.stack_top != 0:
                problems.append(f"the BSP's entry {number}: procedure {e.procedure:#x}, stack top {e.stack_top:#x}")
            continue
        want_top = context["ApStackBase"] + mp_state.AP_STACK_SIZE * stack_of.get(number, number)
        if e.stack_top != want_top:
            problems.append(f"entry {number} (APIC ID {e.apic_id:#x}): stack top {e.stack_top:#x}, expected {want_top:#x}")
        # The table is reported after End of PEI: parked is that step's (end_of_pei_checks).
        if e.procedure != 0 or e.bist != 0:
            problems.append(f"entry {number}: not idle and healthy: {e}")
    for name in ("PendingCount", "BusyCount", "SlotMailbox", "StackHandout"):
        if context[name] != 0:
            problems.append(f"control block {name} = {context[name]:#x} after the entry returned, expected 0")
    return problems


# EFLAGS bits an AP's idle loop changes as it goes (CF, PF, AF, ZF, SF, OF).
ARITHMETIC_FLAGS = 0x8D5


def aps_idle_in_module_on_own_stacks(scenario, report):
    """What each AP really held when the SMI came: 32-bit protected mode without
    paging, executing the module's image, with ESP inside the stack its table
    entry gives it, in both SMI rounds; and the second round found it exactly
    as the first under single-threaded TCG (every processor then stops at the
    same point of its idle loop). Under multi-threaded TCG an AP goes on
    round its loop between the rounds: there EIP, ESP and the arithmetic
    flags may differ, everything else may not."""
    context, _ = mp_state.mp_context(report)
    table, _ = mp_state.cpu_table(report, context) if context else (None, None)
    stacks = {e.apic_id: e.stack_top for e in table} if table else {}
    problems = []
    again = mp_state.processor_lines(report, "smi-again")
    for apic_id, (line,) in sorted(mp_state.processor_lines(report, "smi").items()):
        second = again.get(apic_id)
        for found in [line] + (second[:1] if second else []):
            round_ = found["source"]
            cr0, eip, esp = found.num("cr0"), found.num("eip"), found.num("esp")
            if cr0 & CR0_PE == 0 or cr0 & CR0_PG:
                problems.append(f"AP {apic_id:#x} ({round_}): CR0 {cr0:#x}, expected protected mode without paging")
            if not MODULE_IMAGE_BASE <= eip < MODULE_VOLUME_END:
                problems.append(f"AP {apic_id:#x} ({round_}): EIP {eip:#x} is outside the module's image")
            top = stacks.get(apic_id)
            if top is None or not top - mp_state.AP_STACK_SIZE < esp <= top:
                problems.append(f"AP {apic_id:#x} ({round_}): ESP {esp:#x} is not on its own stack "
                                f"(top {hex(top) if top else None})")
        if not second:
            continue
        moving = scenario.tcg_threads == "multi"
        changed = [k for k in line.fields if k != "source" and second[0].fields.get(k) != line.fields[k]
                   and not (moving and k in ("eip", "esp", "eflags"))]
        if moving and (line.num("eflags") ^ second[0].num("eflags")) & ~ARITHMETIC_FLAGS:
            changed.append("eflags")
        if changed:
            problems.append(f"AP {apic_id:#x}: the second SMI round found {changed} changed")
    return problems


APIC_BASE_X2APIC = 1 << 10


def x2apic_expected(report):
    """Every processor ends in x2APIC mode when the BSP was in it at dispatch
    (as the apic-mode-at-dispatch line reads it back), else in xAPIC mode."""
    at_dispatch = report.first("apic-mode-at-dispatch")
    return at_dispatch is not None and bool(at_dispatch.num("after") & APIC_BASE_X2APIC)


def apic_mode_at_dispatch_reported(scenario, report):
    """With the setting, the ROM reports the mode it left the BSP in."""
    line = report.first("apic-mode-at-dispatch")
    if scenario.apic_mode_at_dispatch is None:
        return [f"the ROM changed the APIC mode unasked: {line}"] if line else []
    if line is None:
        return ["no apic-mode-at-dispatch line"]
    return []


def bsp_flag_holder(report):
    """The APIC ID that must carry MSR 0x1B bit 8, from the bsp-role line
    (None without one)."""
    role = report.first("bsp-role")
    if role is None:
        return None
    return role.num("booted-on") if role["bsp-flag-writable"] == "no" else role.num("runs-on")


def local_apics_programmed(scenario, report):
    """Every local APIC enabled at 0xFEE00000 in one mode (xAPIC, or x2APIC when
    the BSP was left in it), BSP flag only on the BSP, SVR and the LINT entries
    as for the BSP and for APs. Where the BSP moved and QEMU kept the flag on
    the processor that booted (bsp-role bsp-flag-writable=no), that
    processor keeps the flag and, reading it, the BSP's LINT settings."""
    problems = []
    holder = bsp_flag_holder(report)
    x2apic = x2apic_expected(report)
    mode = APIC_BASE_X2APIC if x2apic else 0
    lines = [r for r in report.cpus() if r["source"] in serial_report.FINAL_SOURCES]
    for line in lines:
        who = f"{line['source']} {line['apic']}"
        is_bsp = line.num("apic") == holder if holder is not None else line["source"] == "bsp"
        base = line.num("msr.0x1b")
        if base & 0xFFFFF000 != XAPIC_BASE or not base & APIC_BASE_ENABLE or base & APIC_BASE_X2APIC != mode:
            problems.append(f"{who}: MSR 0x1B {base:#x}, expected 0xFEE00000, enabled, "
                            f"{'x2APIC' if x2apic else 'xAPIC'} mode")
        if bool(base & APIC_BASE_BSP) != is_bsp:
            problems.append(f"{who}: MSR 0x1B bit 8 is {int(bool(base & APIC_BASE_BSP))}")
        if "lapic.0x20" in line.fields and line.num("lapic.0x20") >> (0 if x2apic else 24) != line.num("apic"):
            problems.append(f"{who}: local APIC ID register {line['lapic.0x20']}")
        for reg, what, on_bsp, on_ap in LOCAL_APIC_PROGRAMMING:
            if x2apic and reg == "lapic.0x350":
                on_bsp = 0x10000  # legacy interrupts reach an x2APIC BSP through the I/O APIC
            want = on_bsp if is_bsp else on_ap
            if reg == "lapic.0xf0" and not is_bsp and end_of_pei_checks.aps_software_disabled(scenario):
                want = on_ap & ~SVR_SOFTWARE_ENABLE
            if reg not in line.fields:
                problems.append(f"{who}: {what} not in the report (local APIC disabled?)")
            elif line.num(reg) != want:
                problems.append(f"{who}: {what} {line[reg]}, expected {want:#x}")
    return problems


# --- The MTRR plan and the caches --------------------------------------------

SMRAM_SIZE = 0x800000
CR0_CD, CR0_NW = 1 << 30, 1 << 29


def mtrr_fields(line):
    """{MSR: value} of every MTRR register the line holds, 0xFE included."""
    return {int(k[4:], 16): line.num(k) for k in line.fields
            if k.startswith("msr.") and (int(k[4:], 16) in (0xFE, mtrr_plan.DEFAULT_TYPE_MSR)
                                         or int(k[4:], 16) in mtrr_plan.FIXED_MTRRS
                                         or 0x200 <= int(k[4:], 16) < 0x200 + 2 * mtrr_plan.MAX_PAIRS)}


def expected_mtrr_plan(report):
    """The plan for the top of the ROM's SMRAM, from the BSP's pair count and
    address width, with the BSP's MTRRs all 0 before the module (QEMU's reset
    state; the ROM writes none)."""
    bsp = next(c for c in report.cpus() if c["source"] == "bsp")
    top = report.machine.num("smram-base") + SMRAM_SIZE
    return mtrr_plan.plan(top, bsp.num("msr.0xfe"), physical_address_bits(bsp))


def physical_address_bits(cpu):
    """The width the module takes: CPUID 0x80000008 EAX bits 7:0 where the
    highest extended leaf reaches it, else 36 with PAE and 32 without."""
    if cpu.num("cpuid80000000.eax") >= 0x80000008:
        return cpu.num("cpuid80000008.eax") & 0xFF
    return 36 if cpu.num("cpuid1.edx") & (1 << 6) else 32


def rewoken_by_the_switch(report):
    """The APIC ID of the processor the BSP switch sent an INIT to (the one
    that booted, when the core runs elsewhere after the entry), or None.
    Nothing after the switch programs its MTRRs or its caches again: INIT
    sets CR0 CD and NW (on real processors too, which keep their MTRRs),
    and QEMU 7.2's INIT also clears its MTRRs. Its MTRRs and caches are
    not held to the plan; see docs/qemu.md."""
    role = report.first("bsp-role")
    if role is None or role.num("booted-on") == role.num("runs-on"):
        return None
    return role.num("booted-on")


def mtrrs_hold_the_plan(scenario, report):
    """Every processor's MTRRs read back the plan for the top of SMRAM, and
    all processors hold the same MTRRs, the pairs past the plan included
    (but the one the BSP switch re-woke)."""
    rewoken = rewoken_by_the_switch(report)
    lines = [r for r in report.cpus() if r["source"] in serial_report.FINAL_SOURCES]
    if not any(r["source"] == "bsp" for r in lines):
        return ["no register line of the BSP"]
    plan = expected_mtrr_plan(report)
    problems = []
    reference = None
    for line in lines:
        who = f"{line['source']} {line['apic']}"
        want = end_of_pei_checks.final_mtrrs(scenario, report, plan, line, rewoken)
        held = mtrr_fields(line)
        for msr, value in want.items():
            if msr not in held:
                problems.append(f"{who}: MSR {msr:#x} of the plan is not in the report")
            elif held[msr] != value:
                problems.append(f"{who}: MSR {msr:#x} is {held[msr]:#x}, the plan has {value:#x}")
        if end_of_pei_checks.keeps_its_own_mtrrs(scenario, line) or line.num("apic") == rewoken:
            continue  # QEMU's copy on a second SMT thread, which the module leaves to the first
        if reference is None:
            reference = (who, held)
        elif held != reference[1]:
            differ = sorted(m for m in set(held) | set(reference[1]) if held.get(m) != reference[1].get(m))
            problems.append(f"{who}: MTRRs {[hex(m) for m in differ]} differ from {reference[0]}'s")
    return problems


def caches_on_and_mtrrs_enabled(scenario, report):
    """On every processor, the one a BSP switch re-woke included: CR0 CD and NW
    clear, MSR 0x2FF with the MTRRs and the fixed ranges enabled and
    uncacheable as the default type."""
    problems = []
    for line in (r for r in report.cpus() if r["source"] in serial_report.FINAL_SOURCES):
        who = f"{line['source']} {line['apic']}"
        cr0 = line.num("cr0")
        if cr0 & (CR0_CD | CR0_NW):
            problems.append(f"{who}: CR0 {cr0:#x} has caching disabled (CD or NW set)")
        default = line.num("msr.0x2ff")
        if default != mtrr_plan.DEFAULT_TYPE_ON:
            problems.append(f"{who}: MSR 0x2FF {default:#x}, expected {mtrr_plan.DEFAULT_TYPE_ON:#x}")
    return problems


CHECKS = [
    report_well_formed,
    boot_completed,
    module_ran_in_place,
    module_dependency_judged,
    status_codes_in_order,
    microcode_as_expected,
    required_ppis_located,
    boot_mode_delivered,
    s3_resume_variable_read,
    setup_variables_read,
    setup_copy_zero_filled,
    s3_halting_idt_built,
    end_of_pei_notified,
    hob_list_well_formed,
    low_memory_restored,
    processors_as_started,
    every_processor_reported,
    processors_numbered_by_apic_id,
    aps_idle_in_module_on_own_stacks,
    local_apics_programmed,
    apic_mode_at_dispatch_reported,
    mtrrs_hold_the_plan,
    caches_on_and_mtrrs_enabled,
    memory_layout.smram_at_the_top_of_low_ram,
    thread_init_checks.machine_check_banks_programmed,
    thread_init_checks.feature_control_and_misc_enables,
] + handoff_checks.CHECKS + platform_reset_checks.CHECKS + smm_checks.CHECKS + end_of_pei_checks.CHECKS \
    + ap_stack_checks.CHECKS


def rom_refused(scenario, report):
    """A bad-input run: the ROM names the problem and fails before the module runs."""
    end = report.end
    if end is None:
        return ["the report has no end line"]
    problems = []
    if end["result"] != "fail" or end["reason"] != scenario.rom_refuses:
        problems.append(f"expected a refusal for {scenario.rom_refuses}, got result={end['result']} "
                        f"reason={end['reason']}")
    if report.all("dispatch"):
        problems.append("the module was dispatched on a machine the ROM should have refused")
    if scenario.rom_refuses == "unsupported-processor":
        problems += unsupported_processor_named(scenario, report)
    if scenario.module_depex is not None:
        problems += module_dependency_judged(scenario, report)
    return problems


# The reasons the ROM gives for a machine it cannot take by design, for its
# make-up (the options QEMU was given), before the module runs.
MACHINE_REFUSALS = ("smram-outside-ram", "unsupported-processor", "not-a-q35-machine", "no-device-at-00:05.0",
                    "no-fw_cfg")


def machine_refused(report):
    """The reason when the ROM refused the machine by design: a well-formed
    report whose one failure, and its end, is such a reason, the module never
    dispatched, nothing else gone wrong. None for any other report."""
    end = report.end
    if end is None or report.malformed() or end["result"] != "fail" or not end["reason"].startswith(MACHINE_REFUSALS):
        return None
    if report.all("dispatch") or report.all("exception") or report.all("check-failed"):
        return None
    if [r["reason"] for r in report.all("failure")] not in ([], [end["reason"]]):
        return None
    return end["reason"]


PROCESSOR_FEATURES = ("fpu", "msr", "apic", "cmov", "mmx")


def unsupported_processor_named(scenario, report):
    """The refusal comes from the check before any compiled code (the core's
    own lines never appear) and names exactly the missing features."""
    line = report.first("unsupported-processor")
    if line is None:
        return ["no unsupported-processor line"]
    problems = []
    if report.first("machine") is not None:
        problems.append("the compiled core ran on a processor it cannot run on")
    for feature in PROCESSOR_FEATURES:
        want = "no" if feature in scenario.lacks else "yes"
        if line[feature] != want:
            problems.append(f"{feature}={line[feature]}, expected {want} for -cpu {scenario.cpu}")
    return problems


# The ROM's exception self-tests: (vector, the exception line's marker field
# or None, the failure reason).
EXCEPTION_SELF_TESTS = {
    "exception": (0x06, None, "exception"),
    "nested-exception": (0x06, "nested", "exception-while-reporting-an-exception"),
    "double-fault": (0x08, "double-fault", "double-fault"),
    # An AP runs an invalid opcode the core handed it, in the core's code.
    "ap-exception": (0x06, None, "exception"),
}


def exception_self_test_reported(scenario, report):
    """The exception reported once with its vector and the interrupted EIP in
    the core, one failure with the reason, and the end line says fail."""
    vector, marker, reason = EXCEPTION_SELF_TESTS[scenario.self_test]
    problems = []
    exceptions = report.all("exception")
    reported = [e for e in exceptions if (marker is None) == (e.get(marker or "nested") is None)]
    if len(reported) != 1 or reported[0].num("vector") != vector:
        problems.append(f"expected one {marker or 'plain'} exception line of vector {vector:#x}, got {exceptions}")
    elif not 0xFFFE0000 <= reported[0].num("eip") < 0xFFFFF000:
        problems.append(f"the exception's EIP {reported[0]['eip']} is not in the core")
    elif scenario.self_test == "ap-exception" and reported[0].num("apic") == report.first("machine").num("bsp-apic"):
        problems.append(f"the exception was reported by the BSP (apic {reported[0]['apic']}), not by an AP")
    failures = [r["reason"] for r in report.all("failure")]
    if failures != [reason]:
        problems.append(f"failures {failures}, expected [{reason}]")
    end = report.end
    if end is None or end["result"] != "fail" or end["reason"] != "exception":
        problems.append(f"the end line is {end}, expected result=fail reason=exception")
    return problems


def reentry_self_test_passed(scenario, report):
    """The ROM's re-entry test: one cold start, then the INIT, then the probe
    at the start-up vector, and nothing of a second cold start."""
    problems = []
    if len(report.all("begin")) != 1:
        problems.append(f"the core started {len(report.all('begin'))} times: the INIT was taken for a cold start")
    if report.first("reentry") is None or report.first("reentry").get("reached") != "startup-vector":
        problems.append("the re-entered processor never reached the start-up vector")
    if report.end is not None:
        problems.append(f"the core went on after the INIT: {report.end}")
    return problems


def spoiled_result_failed(scenario, report):
    """The ROM masked the BSP's LINT0 and changed a byte at 0x1000 after the
    module returned: its own verdict fails the boot for both, and the
    harness's checks see both too."""
    problems = []
    wrong = sorted((r.get("apic", "-"), r["what"]) for r in report.all("check-failed"))
    want = [("-", "borrowed-low-memory-restored"), (f"{scenario.apic_ids[0]:#04x}", "lint0")]
    if wrong != want:
        problems.append(f"the ROM's check-failed lines name {wrong}, expected {want}")
    failures = sorted(r["reason"] for r in report.all("failure"))
    if failures != ["borrowed-low-memory-not-restored", "processor-state-wrong"]:
        problems.append(f"failures {failures}")
    if report.end is None or report.end["result"] != "fail":
        problems.append(f"the end line is {report.end}, expected result=fail")
    for check in (low_memory_restored, local_apics_programmed):
        if not check(scenario, report):
            problems.append(f"{check.__name__} did not notice")
    return problems


# What the BSP-switch test ROM checks after each switch (round 1: to the
# last AP, round 2: back), and after parking.
BSP_SWITCH_CHECKS = ("runs-on-target", "bsp-index", "bsp-flag-on-target", "pei-services-below-idt", "core-gdt")
BSP_SWITCH_PER_PROCESSOR = ("processor-answers", "same-processor-as-numbered", "no-bsp-flag-elsewhere")
BSP_FLAG_CHECKS = ("bsp-flag-on-target", "no-bsp-flag-elsewhere")


def bsp_switched_and_back(scenario, report):
    """Each round's checks are there and pass, for every other processor too;
    the flag checks may be skipped only where the ROM found the BSP flag
    fixed (QEMU 7.2); after the park every AP is parked and counted."""
    lines = report.all("bsp-switch")
    start = next((r for r in lines if r["check"] == "start"), None)
    if start is None:
        return ["no bsp-switch start line"]
    problems = []
    flag_fixed = start["bsp-flag-writable"] == "no"
    if start.num("cpus") != scenario.cpu_count:
        problems.append(f"the MP services counted {start['cpus']} processors, QEMU started {scenario.cpu_count}")
    by = {}
    for r in lines:
        if "round" in r.fields:
            by.setdefault((r.num("round"), r["check"]), []).append(r)
            allowed = ("pass", "skipped") if flag_fixed and r["check"] in BSP_FLAG_CHECKS else ("pass",)
            if r["result"] not in allowed:
                problems.append(f"{r}")
    for round_ in (1, 2):
        for check in BSP_SWITCH_CHECKS:
            if len(by.get((round_, check), [])) != 1:
                problems.append(f"round {round_}: no {check} line")
        for check in BSP_SWITCH_PER_PROCESSOR:
            if len(by.get((round_, check), [])) != scenario.cpu_count - 1:
                problems.append(f"round {round_}: {check} for {len(by.get((round_, check), []))} processors, "
                                f"expected {scenario.cpu_count - 1}")
    targets = [by[(n, "runs-on-target")][0].num("value") for n in (1, 2) if (n, "runs-on-target") in by]
    if targets and targets != [max(scenario.apic_ids), scenario.apic_ids[0]]:
        problems.append(f"the thread of control ran on APIC IDs {targets}, expected the last AP, then the first BSP")
    for check in ("aps-parked", "parked-count"):
        if len(by.get((3, check), [])) != 1:
            problems.append(f"no {check} line after the park")
    if not any(r["check"] == "done" for r in lines):
        problems.append("the BSP-switch test did not finish")
    return problems
