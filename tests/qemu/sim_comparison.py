"""The same machine booted in the sim and on QEMU must come out the same.

The sim boots the preset that describes the scenario's QEMU machine
(profiles/presets/, named by the sim's convention sig-<signature>-<topology>); its JSON report is compared with the serial
report of the QEMU run. Every difference is a problem, except these, which
are the two foundations' own business and not the module's:

- pool buffers and page allocations: the ROM's foundation records them as
  memory-pool (type 7) and memory-allocation (type 2) HOBs in the HOB list,
  the sim's keeps them off the list. The sequence of allocations (service,
  size, status) is compared instead;
- the hand-off HOB's memory bounds (bytes 16-55): addresses of each
  foundation's memory (host addresses in the sim). Its header, version and
  boot mode are compared;
- addresses themselves: stack tops are compared as offsets from the AP stack
  pages the module allocated;
- the BSP's CR0, CR4 and EFLAGS: the state the foundation called the module
  in, which the module does not set; the APs' are compared;
- the rounding of CPU_INFO_HOB: both foundations round every HOB up to a
  multiple of 8 bytes, the ROM filling the rounding with zeros, the sim as it
  fills all fresh HOB memory; the module's bytes (the length it asked for)
  and the rounded lengths are compared;
- a second SMT thread's flash window after End of PEI: real processors
  share the MTRRs within a core, and so does the sim, where the window the
  core's first thread takes out is gone from both threads; QEMU keeps MTRRs
  per vCPU, and the second thread keeps the window in its own copy. Exactly
  that is expected of QEMU (mtrrs_qemu_keeps_per_vcpu); every other MTRR is
  compared.

Where the twin's machine differs from QEMU's model in what the preset cannot
state (TWIN_MACHINE_DIFFERENCES), the fields of CPU_INFO_HOB that follow from
it are left out of the comparison (the checks hold QEMU's against QEMU's own
registers); every other byte is compared.

The preset's own statements about the machine (its CPUID entries and MSR
values) are checked against what QEMU's processors answer, so that a preset
that no longer describes QEMU is a failure too."""
import json
import os
import subprocess

import checks
import cpu_info_hob
import end_of_pei_checks
import mp_state
import mtrr_plan
import smm_checks
import serial_report

POOL_HOB, MEMORY_ALLOCATION_HOB, HANDOFF_HOB = 0x7, 0x2, 0x1
HANDOFF_COMPARED_BYTES = 16  # header, version, reserved, boot mode
SIM_TIMEOUT_SECONDS = 60
PRESETS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "profiles", "presets")

# CPUID registers the ROM reports, by (leaf, subleaf, register) as the
# preset names them.
CPUID_FIELDS = {(0, 0, "eax"): "cpuid0.eax", (1, 0, "eax"): "cpuid1.eax", (1, 0, "ebx"): "cpuid1.ebx",
                (1, 0, "ecx"): "cpuid1.ecx", (1, 0, "edx"): "cpuid1.edx", (6, 0, "eax"): "cpuid6.eax",
                (6, 0, "ecx"): "cpuid6.ecx", (0xB, 0, "eax"): "cpuidb.0.eax", (0xB, 0, "ebx"): "cpuidb.0.ebx",
                (0xB, 0, "ecx"): "cpuidb.0.ecx", (0xB, 1, "eax"): "cpuidb.1.eax", (0xB, 1, "ebx"): "cpuidb.1.ebx",
                (0xB, 1, "ecx"): "cpuidb.1.ecx", (0x80000001, 0, "eax"): "cpuid80000001.eax", (0x80000001, 0, "ebx"): "cpuid80000001.ebx",
                (0x80000001, 0, "ecx"): "cpuid80000001.ecx", (0x80000001, 0, "edx"): "cpuid80000001.edx",
                (0x80000008, 0, "eax"): "cpuid80000008.eax"}


def num(text):
    return int(text, 0) if isinstance(text, str) else text


def show(value):
    return hex(value) if isinstance(value, int) and not isinstance(value, bool) else value


def machine_arguments(preset_path):
    """procinit-sim's way to name the machine: a preset by its name, any
    other description by its file."""
    name = os.path.splitext(os.path.basename(preset_path))[0]
    if os.path.samefile(os.path.dirname(preset_path), PRESETS):
        return ["--preset", name], name
    return ["--machine", preset_path], preset_path


def run_sim(sim_binary, preset_path, workdir):
    """(report dict, None) or (None, why)."""
    machine, preset = machine_arguments(preset_path)
    args = [sim_binary, "run", *machine, "--json", "-"]
    try:
        done = subprocess.run(args, capture_output=True, text=True, timeout=SIM_TIMEOUT_SECONDS)
    except subprocess.TimeoutExpired:
        return None, f"the sim did not finish {preset} in {SIM_TIMEOUT_SECONDS} s"
    with open(f"{workdir}/sim-report.json", "w") as f:
        f.write(done.stdout)
    if done.returncode != 0:
        return None, f"the sim's boot of {preset} was not clean (status {done.returncode}): {done.stderr.strip()[-300:]}"
    try:
        return json.loads(done.stdout), None
    except ValueError as e:
        return None, f"the sim's JSON report does not parse: {e}"


def compare_status_codes(sim, report):
    def from_sim(s):
        return (num(s["type"]), num(s["value"]), num(s["instance"]), (s["callerId"] or "none").lower(), s["data"] or "none")
    def from_qemu(r):
        return (r.num("type"), r.num("value"), r.num("instance"), r["caller"].lower(), r["data"])
    got_sim = [from_sim(s) for s in sim["statusCodes"]]
    got_qemu = [from_qemu(r) for r in report.all("status")]
    return [] if got_sim == got_qemu else [f"status codes: sim {got_sim}, QEMU {got_qemu}"]


# Where the twin's machine is not QEMU's, and the preset cannot say so:
# (what differs, the CPU_INFO_HOB byte ranges that follow from it, given
# the processor count).
TWIN_MACHINE_DIFFERENCES = [
    ("CPUID 0x80000001 EAX: QEMU repeats the signature there, the sim's "
     "processor answers 0 as the family does (the ROM reports it, the preset "
     "does not state it): common feature word 2",
     lambda n: [range(cpu_info_hob.COMMON_WORDS + 8, cpu_info_hob.COMMON_WORDS + 12)]),
    ("the local APIC version: QEMU's is 0x14, the sim's local APIC answers "
     "0x15 and no description changes it: each record's ApicVersion",
     lambda n: [range(cpu_info_hob.RECORDS + cpu_info_hob.RECORD_LENGTH * i + 0x18,
                      cpu_info_hob.RECORDS + cpu_info_hob.RECORD_LENGTH * i + 0x19) for i in range(n)]),
]
HOB_LENGTH = slice(2, 4)


def masked_cpu_info_hob(data, length):
    """The module's bytes of a CPU_INFO_HOB (length of them), its length
    field and the fields of TWIN_MACHINE_DIFFERENCES zeroed."""
    data = bytearray(data[:length])
    data[HOB_LENGTH] = bytes(2)
    count = data[0x18] if len(data) > 0x18 else 0
    for _, ranges in TWIN_MACHINE_DIFFERENCES:
        for r in ranges(count):
            for i in r:
                if i < len(data):
                    data[i] = 0
    return bytes(data)


def compared_hobs(hobs, lengths):
    """(type, bytes) of the HOBs both foundations must agree on; lengths: the
    module's length of each CPU_INFO_HOB, in order."""
    out = []
    lengths = list(lengths)
    for hob_type, data in hobs:
        if hob_type in (POOL_HOB, MEMORY_ALLOCATION_HOB):
            continue
        if hob_type == cpu_info_hob.GUID_EXTENSION_HOB and data[8:24] == cpu_info_hob.CPU_INFO_HOB_GUID:
            length = lengths.pop(0) if lengths else len(data)
            data = masked_cpu_info_hob(data, length)
        if hob_type == cpu_info_hob.GUID_EXTENSION_HOB and data[8:24] == smm_checks.SMM_BASES_HOB_GUID and len(data) >= 0x34:
            # The module's bytes end with the last SMBASE; the foundations'
            # rounding after it is theirs.
            data = data[:0x34 + 4 * int.from_bytes(data[0x30:0x32], "little")]
        out.append((hob_type, data[:HANDOFF_COMPARED_BYTES] if hob_type == HANDOFF_HOB else data))
    return out


def compare_hobs(sim, report):
    sim_hobs = [(num(h["type"]), bytes.fromhex(h["bytes"])) for h in sim["hobs"]]
    qemu_hobs = [(t, d) for _, t, d in report.hobs()]
    # Both foundations round every HOB up to a multiple of 8 bytes and fill
    # the rounding differently (the ROM with zeros, the sim as it fills all
    # fresh HOB memory); the module's own bytes are the length it asked for:
    # the ROM's CreateHob call line says it, and on the sim it follows from
    # the processor count as the module computes it.
    info_addresses = {a for a, _ in cpu_info_hob.find(report)}
    asked = [r.num("length") for r in report.calls("CreateHob") if r.num("address") in info_addresses]
    sim_asked = [cpu_info_hob.RECORDS + cpu_info_hob.RECORD_LENGTH * d[0x18] for t, d in sim_hobs
                 if t == cpu_info_hob.GUID_EXTENSION_HOB and d[8:24] == cpu_info_hob.CPU_INFO_HOB_GUID]
    got_sim = compared_hobs(sim_hobs, sim_asked)
    got_qemu = compared_hobs(qemu_hobs, asked)
    problems = []
    if got_sim != got_qemu:
        problems.append(f"HOBs (CPU_INFO_HOB with {[d for d, _ in TWIN_MACHINE_DIFFERENCES]} left out): "
                        f"sim {[(hex(t), d.hex()) for t, d in got_sim]}, QEMU {[(hex(t), d.hex()) for t, d in got_qemu]}")
    if sim_asked != asked:
        problems.append(f"CPU_INFO_HOB lengths asked for: sim {sim_asked}, QEMU {asked}")
    sim_lengths = [len(d) for t, d in sim_hobs if t == cpu_info_hob.GUID_EXTENSION_HOB
                   and d[8:24] == cpu_info_hob.CPU_INFO_HOB_GUID]
    qemu_lengths = [len(d) for t, d in qemu_hobs if t == cpu_info_hob.GUID_EXTENSION_HOB
                    and d[8:24] == cpu_info_hob.CPU_INFO_HOB_GUID]
    if sim_lengths != qemu_lengths:
        problems.append(f"CPU_INFO_HOB lengths as the foundations rounded them: sim {sim_lengths}, QEMU {qemu_lengths}")
    return problems


def compare_allocations(sim, report):
    got_sim = [(a["service"], num(a["size"]), num(a["status"])) for a in sim["allocations"]]
    got_qemu = []
    for r in report.all("call"):
        if r["service"] == "AllocatePool":
            got_qemu.append(("AllocatePool", r.num("size"), r.num("status")))
        elif r["service"] == "AllocatePages":
            got_qemu.append(("AllocatePages", r.num("pages") * 0x1000, r.num("status")))
    return [] if got_sim == got_qemu else [f"allocations: sim {got_sim}, QEMU {got_qemu}"]


def compare_processors(sim, report):
    problems = []
    context, why = mp_state.mp_context(report)
    table, why = mp_state.cpu_table(report, context) if context else (None, why)
    if table is None:
        return [f"QEMU's processor table cannot be read: {why}"]
    qemu_numbers = {e.apic_id: (n, e.stack_top) for n, e in enumerate(table)}
    lines = {r.num("apic"): r for r in report.cpus() if r["source"] in serial_report.FINAL_SOURCES}
    sim_pages = [num(a["address"]) for a in sim["allocations"] if a["service"] == "AllocatePages"]
    sim_processors = {num(p["apicId"]): p for p in sim["processors"]}
    if set(sim_processors) != set(lines):
        return [f"processors: sim APIC IDs {sorted(sim_processors)}, QEMU {sorted(lines)}"]
    for apic_id, p in sorted(sim_processors.items()):
        line = lines[apic_id]
        who = f"APIC ID {apic_id:#x}"
        pairs = [("BSP flag", p["bsp"], bool(line.num("msr.0x1b") & 0x100)),
                 ("SVR", num(p["localApic"]["svr"]), line.num("lapic.0xf0")),
                 ("LINT0", num(p["localApic"]["lint0"]), line.num("lapic.0x350")),
                 ("LINT1", num(p["localApic"]["lint1"]), line.num("lapic.0x360"))]
        number, stack_top = qemu_numbers.get(apic_id, (None, None))
        pairs.append(("number", None if p["number"] is None else num(p["number"]), number))
        if not p["bsp"]:
            sim_offset = num(p["stackTop"]) - sim_pages[0] if sim_pages else None
            pairs += [("stack top - AP stack pages", sim_offset, stack_top - context["ApStackBase"]),
                      ("CR0", num(p["cr0"]), line.num("cr0")), ("CR4", num(p["cr4"]), line.num("cr4")),
                      ("EFLAGS.IF", p["interruptFlag"], bool(line.num("eflags") & 0x200))]
        for msr, value in sorted(p["msrs"].items(), key=lambda kv: num(kv[0])):
            if is_mtrr(num(msr)):
                continue  # compare_mtrrs
            field = f"msr.{num(msr):#x}"
            pairs.append((f"MSR {msr} (written)", num(value), line.num(field) if field in line.fields else "not read by the ROM"))
        for what, in_sim, in_qemu in pairs:
            if in_sim != in_qemu:
                problems.append(f"{who} {what}: sim {show(in_sim)}, QEMU {show(in_qemu)}")
    return problems


CR0_CACHE_BITS = 0x60000000  # CD and NW
MTRR_RESET_VALUE = 0


def is_mtrr(msr):
    return msr in (0xFE, mtrr_plan.DEFAULT_TYPE_MSR) or msr in mtrr_plan.FIXED_MTRRS or \
        0x200 <= msr < 0x200 + 2 * mtrr_plan.MAX_PAIRS


def flash_window_pair(plan):
    """The variable MTRRs that End of PEI clears of the plan: from the
    highest planned pair down, each pair whose base is the flash window's
    or above 4 GB, as the module walks them."""
    pairs = []
    for msr in sorted((m for m in plan if 0x200 <= m < 0x200 + 2 * mtrr_plan.MAX_PAIRS and m % 2 == 0), reverse=True):
        if plan[msr] >> 32 == 0 and plan[msr] & 0xFFFFFF00 < mtrr_plan.FLASH_BASE:
            break
        pairs += [msr, msr + 1]
    return pairs


def mtrrs_qemu_keeps_per_vcpu(sim_processor, line, plan):
    """{MSR: value} of the MTRRs in which QEMU's processor must differ from
    its sim twin. The module takes the flash window out at End of PEI on
    each core's first thread only, for the core: in the sim, as on real
    processors, both threads end without it. QEMU keeps MTRRs per vCPU, so
    a second thread (as the module tells it: CPUID leaf 0xB) still holds the
    window the plan wrote there: the plan's value in each register of the
    window's pair that the sim ends with 0. Nothing else."""
    if not end_of_pei_checks.second_smt_thread(line):
        return {}
    written = {num(k): num(v) for k, v in sim_processor["msrs"].items()}
    return {msr: plan[msr] for msr in flash_window_pair(plan) if written.get(msr) == 0}


def compare_mtrrs(sim, report, preset_path):
    """Every MTRR QEMU's processors report (0xFE, the variable pairs, the
    fixed ranges, 0x2FF), against the sim's final value: the value written
    there, else the machine's own (what the description states, else the
    reset value 0), but for the flash window QEMU keeps on second SMT
    threads (mtrrs_qemu_keeps_per_vcpu); and every processor's CR0 CD and
    NW, the BSP's included (the module turns the caches off and on again
    there too)."""
    with open(preset_path) as f:
        stated = {num(k): num(v.get("value", 0) if isinstance(v, dict) else v)
                  for k, v in json.load(f).get("msrs", {}).items()}
    lines = {r.num("apic"): r for r in report.cpus() if r["source"] in serial_report.FINAL_SOURCES}
    # The plan follows from the BSP's line; without one compare_processors
    # names the missing processor, and nothing is taken as kept.
    plan = checks.expected_mtrr_plan(report) if any(r["source"] == "bsp" for r in lines.values()) else {}
    problems = []
    for p in sim["processors"]:
        apic_id = num(p["apicId"])
        line = lines.get(apic_id)
        if line is None:
            continue  # compare_processors names the missing processor
        written = {num(k): num(v) for k, v in p["msrs"].items()}
        kept = mtrrs_qemu_keeps_per_vcpu(p, line, plan)
        who = f"APIC ID {apic_id:#x}"
        for field in line.fields:
            if not field.startswith("msr.") or not is_mtrr(int(field[4:], 16)):
                continue
            msr = int(field[4:], 16)
            in_sim = written.get(msr, stated.get(msr, MTRR_RESET_VALUE))
            if msr in kept and kept[msr] != line.num(field):
                problems.append(f"{who} MTRR {msr:#x}: sim {in_sim:#x}, QEMU {line.num(field):#x}, "
                                f"expected {kept[msr]:#x}: the flash window QEMU keeps on a second SMT thread")
            elif msr not in kept and in_sim != line.num(field):
                problems.append(f"{who} MTRR {msr:#x}: sim {in_sim:#x}, QEMU {line.num(field):#x}")
        if not any(f.startswith("msr.0x2") for f in line.fields):
            problems.append(f"{who}: QEMU's line holds no MTRR")
        cache_sim, cache_qemu = num(p["cr0"]) & CR0_CACHE_BITS, line.num("cr0") & CR0_CACHE_BITS
        if cache_sim != cache_qemu:
            problems.append(f"{who} CR0 CD/NW: sim {cache_sim:#x}, QEMU {cache_qemu:#x}")
    return problems


PARKED = "parked (halted, interrupts off)"


def qemu_smm_sightings(report):
    """{APIC ID: [(where, SMBASE entered at, SMBASE in the save state)]}:
    every entry into SMM the ROM saw after the boot, the core's own (the
    smm-self line) and both collector rounds for the APs (cpu lines from
    smi and smi-again). QEMU shows the SMBASE a processor ends the boot
    with, not how it got there."""
    seen = {}
    for line in report.all("smm-self"):
        seen.setdefault(line.num("apic"), []).append(("its own SMI", line.num("smm-entry"), line.num("smbase")))
    for line in report.cpus():
        if line["source"] in ("smi", "smi-again"):
            seen.setdefault(line.num("apic"), []).append((f"the collector's {line['source']}", line.num("smm-entry"),
                                                          line.num("smbase")))
    return seen


def compare_smbases(sim, report):
    """Every processor's final SMBASE, by APIC ID: the sim's `smbase`
    against where each of the ROM's SMIs after the boot entered it and the
    SMBASE its save state held then; and SMRAM's base as the sim's platform
    and the ROM's machine line give it. How many SMIs moved the SMBASE and
    in what order is the sim's alone to show: the ROM sends its first SMI
    after the entry returned and End of PEI ran, and finds only the end
    state."""
    problems = []
    seen = qemu_smm_sightings(report)
    sim_smram, qemu_smram = num(sim["smm"]["smramBase"]), report.machine.num("smram-base")
    if sim_smram != qemu_smram:
        problems.append(f"SMRAM base: sim {sim_smram:#x}, QEMU {qemu_smram:#x}")
    for p in sorted(sim["processors"], key=lambda p: num(p["apicId"])):
        apic_id, smbase = num(p["apicId"]), num(p["smbase"])
        if apic_id not in seen:
            problems.append(f"APIC ID {apic_id:#x}: the sim ends it with SMBASE {smbase:#x}, QEMU's ROM saw it in no SMI")
            continue
        for where, entered, saved in seen.pop(apic_id):
            if entered != smbase or saved != smbase:
                problems.append(f"APIC ID {apic_id:#x} SMBASE: sim {smbase:#x}, QEMU entered {where} at SMBASE "
                                f"{entered:#x} with {saved:#x} in its save state")
    problems += [f"APIC ID {a:#x}: in QEMU's SMIs, not among the sim's processors" for a in sorted(seen)]
    return problems


def compare_parked(sim, report):
    """What each processor is left doing after End of PEI, by APIC ID:
    every AP parked (QEMU: halted just past a HLT with interrupts off in
    both collector rounds, its ap-parked line; the sim: its activity) or
    not on both; the processor the entry returned on parked on neither
    (QEMU: no ap-parked line for the core the ROM runs on)."""
    qemu = {}
    for line in report.all("ap-parked"):
        parked = line["halted"] == "yes" and line["interrupts"] == "off"
        qemu[line.num("apic")] = PARKED if parked else f"halted={line['halted']} interrupts={line['interrupts']}"
    bsp = {r.num("apic") for r in report.cpus() if r["source"] == "bsp"}
    problems = []
    for p in sorted(sim["processors"], key=lambda p: num(p["apicId"])):
        apic_id, activity = num(p["apicId"]), p["activity"]
        if apic_id in bsp:
            if activity == PARKED or apic_id in qemu:
                problems.append(f"APIC ID {apic_id:#x}, the BSP: sim {activity}, QEMU "
                                f"{qemu.get(apic_id, 'running the ROM')}")
            continue
        in_qemu = qemu.pop(apic_id, "no ap-parked line")
        if (activity == PARKED) != (in_qemu == PARKED):
            problems.append(f"APIC ID {apic_id:#x} after End of PEI: sim {activity}, QEMU {in_qemu}")
    problems += [f"APIC ID {a:#x}: an ap-parked line ({v}), not among the sim's APs" for a, v in sorted(qemu.items())
                 if a not in bsp]
    return problems


MODULE_CMOS_BYTES = (0x51, 0x54, 0x55)


def compare_cmos(sim, report):
    """The module's CMOS bytes at the end of the last boot: the sim's CMOS
    RAM against what the ROM read back after the entry returned."""
    after = report.first("cmos-after-module")
    if after is None:
        return ["QEMU's report has no cmos-after-module line"]
    sim_bytes = bytes.fromhex(sim["cmos"]["bytes"])
    return [f"CMOS {index:#x}: sim {sim_bytes[index]:#04x}, QEMU {after.num(f'cmos.{index:#x}'):#04x}"
            for index in MODULE_CMOS_BYTES if sim_bytes[index] != after.num(f"cmos.{index:#x}")]


def preset_describes_qemu(preset_path, report, written=frozenset()):
    """The CPUID registers and MSR values the preset states hold on every
    processor QEMU started; an MSR the module wrote (written) holds what
    the sim's processors hold in the end, which compare_processors checks."""
    with open(preset_path) as f:
        preset = json.load(f)
    problems = []
    lines = [r for r in report.cpus() if r["source"] in serial_report.FINAL_SOURCES]
    stated = []
    for entry in preset.get("cpuid", []):
        for reg in ("eax", "ebx", "ecx", "edx"):
            if reg in entry:
                key = (num(entry["leaf"]), num(entry.get("subleaf", 0)), reg)
                if key not in CPUID_FIELDS:
                    problems.append(f"the preset states CPUID {key}, which the ROM does not report")
                else:
                    stated.append((CPUID_FIELDS[key], num(entry[reg])))
    stated.append(("cpuid1.eax", num(preset["signature"])))
    for msr, description in preset.get("msrs", {}).items():
        value = description.get("value") if isinstance(description, dict) else description
        field = f"msr.{num(msr):#x}"
        if value is not None and lines and field in lines[0].fields and num(msr) not in written:
            stated.append((field, num(value)))
    first_boot = (report.earlier_boots or [report])[0].first("boot")
    stated_cmos = {num(k): num(v) for k, v in preset.get("cmos", {}).items()}
    for index in MODULE_CMOS_BYTES:
        want = stated_cmos.get(index, 0)  # the sim's CMOS RAM starts zeroed where nothing is stated
        if first_boot is not None and first_boot.num(f"cmos.{index:#x}") != want:
            problems.append(f"CMOS {index:#x} is {first_boot[f'cmos.{index:#x}']} at QEMU's power-on, "
                            f"the preset says {want:#04x}")
    for line in lines:
        for field, want in stated:
            if line.num(field) != want:
                problems.append(f"APIC ID {line['apic']}: {field} is {line[field]} on QEMU, the preset says {want:#x}")
    return problems


def compare(sim_binary, preset_path, report, workdir):
    """Boots the machine preset_path describes (a preset or any machine
    description) in the sim and compares its report with QEMU's."""
    sim, why = run_sim(sim_binary, preset_path, workdir)
    if sim is None:
        return [why]
    qemu_boots = len(report.earlier_boots) + 1
    if len(sim["boots"]) != qemu_boots:
        return [f"the sim ran {len(sim['boots'])} boots, QEMU {qemu_boots} (platform resets between them)"]
    problems = [f"sim vs QEMU: boot {n}: sim {b['outcome']}, QEMU a platform reset"
                for n, b in enumerate(sim["boots"][:-1], 1) if b["outcome"] != "reset"]
    boot = sim["boots"][-1]
    returned = report.first("return")
    if boot["outcome"] != "completed" or returned is None or num(boot["entryStatus"]) != returned.num("status"):
        problems.append(f"outcome: sim {boot['outcome']} status {boot['entryStatus']}, QEMU {returned}")
    for part in (compare_status_codes, compare_hobs, compare_allocations, compare_processors, compare_cmos,
                 compare_smbases, compare_parked):
        problems += [f"sim vs QEMU: {p}" for p in part(boot, report)]
    problems += [f"sim vs QEMU: {p}" for p in compare_mtrrs(boot, report, preset_path)]
    written = {num(m) for p in boot["processors"] for m in p["msrs"]}
    problems += [f"preset vs QEMU: {p}" for p in preset_describes_qemu(preset_path, report, written)]
    return problems
