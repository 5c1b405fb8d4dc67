"""What End of PEI leaves: every AP parked, as the ROM's two SMI rounds find
them after the callback (the "ap-parked" lines) and as the module's own
processor table records it; the final MTRRs (the saved table on an S3
resume with resume data, else the plan without the flash window); and on
an S3 resume the APs' local APICs software-disabled. Each check takes
(scenario, report) and returns its problems; the MTRR and local APIC
expectations are used by checks.py."""
import mp_state
import mtrr_plan

# The module's End-of-PEI callback finishes the boot: final MTRRs on every
# processor (the one a BSP switch re-woke included), the APs' local APICs
# software-disabled on S3, every AP parked.


def aps_software_disabled(scenario):
    """On an S3 resume End of PEI clears every AP's SVR bit 8."""
    return scenario.boot_mode == 0x11


def second_smt_thread(line):
    """Whether the module takes the processor for a core's second (or later)
    thread: its APIC ID has bits in the SMT field that CPUID leaf 0xB
    sub-leaf 0 gives; without leaf 0xB every processor is a first thread."""
    if line.num("cpuid0.eax") < 0xB:
        return False
    return line.num("apic") & ((1 << (line.num("cpuidb.0.eax") & 0x1F)) - 1) != 0


def keeps_its_own_mtrrs(scenario, line):
    """A second SMT thread of a core on QEMU after End of PEI: QEMU keeps
    MTRRs per logical processor, where real processors share them within a
    core, and the module takes the flash window out on each core's first
    thread only; the thread keeps the window the entry wrote."""
    return second_smt_thread(line)


def final_mtrrs(scenario, report, plan, line, rewoken):
    """{MSR: value} a processor's MTRRs must read after the boot: the
    entry's plan, and once End of PEI has run, the plan with the flash
    window's pair cleared (but on an S3 resume with resume data, whose
    saved table the ROM leaves empty: nothing written over the plan). The
    processor a BSP switch re-woke (rewoken: its APIC ID, or None) lost its
    MTRRs to QEMU's INIT, which real processors keep, and only the flash
    window is taken out again: on QEMU it reads 0 throughout."""
    if line.num("apic") == rewoken and not scenario.s3_resume:
        return {msr: 0 for msr in plan}
    if keeps_its_own_mtrrs(scenario, line):
        return plan
    if scenario.boot_mode == 0x11 and scenario.s3_resume:
        return plan
    final = dict(plan)
    for msr in sorted((m for m in plan if 0x200 <= m < 0x200 + 2 * mtrr_plan.MAX_PAIRS and m % 2 == 0), reverse=True):
        if plan[msr] >> 32 == 0 and plan[msr] & 0xFFFFFF00 < mtrr_plan.FLASH_BASE:
            break
        final[msr], final[msr + 1] = 0, 0
    return final


def aps_parked_after_end_of_pei(scenario, report):
    """One ap-parked line per AP. Once End of PEI parks: each halted (both
    SMI rounds found it just past a HLT instruction, at the same place) with
    interrupts off, marked Parked in its table entry, and counted in the
    control block's ParkedCount."""
    problems = []
    bsp = next((r.num("apic") for r in report.cpus() if r["source"] == "bsp"), None)
    aps = sorted(set(scenario.apic_ids) - {bsp})
    lines = {}
    for line in report.all("ap-parked"):
        lines.setdefault(line.num("apic"), []).append(line)
    if sorted(lines) != aps or any(len(v) != 1 for v in lines.values()):
        problems.append(f"ap-parked lines for APIC IDs {sorted(lines)}, expected {aps} once each")
    # Without SMM the AP writes its line from the module's park vector, just
    # before it halts: "parking" is all it can say of itself.
    halted = "parking" if scenario.kvm else "yes"
    for apic, (line,) in sorted((a, v) for a, v in lines.items() if len(v) == 1):
        if line["halted"] != halted or line["interrupts"] != "off":
            problems.append(f"AP {apic:#x} after End of PEI: halted={line['halted']} interrupts={line['interrupts']}, "
                            f"expected parked (halted, interrupts off)")
    context, why = mp_state.mp_context(report)
    if context is None:
        return problems + [why]
    table, why = mp_state.cpu_table(report, context)
    if table is None:
        return problems + [why]
    for number, entry in enumerate(table):
        if entry.apic_id != bsp and entry.parked != 1:
            problems.append(f"entry {number} (APIC ID {entry.apic_id:#x}): Parked {entry.parked}, expected 1")
    if context["ParkedCount"] != len(aps):
        problems.append(f"ParkedCount {context['ParkedCount']}, expected {len(aps)}")
    return problems


CHECKS = [aps_parked_after_end_of_pei]
