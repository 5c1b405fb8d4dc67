"""What End of PEI leaves: every AP parked, as the ROM's two SMI rounds find
them after the callback (the "ap-parked" lines) and as the module's own
processor table records it. Each check takes (scenario, report) and
returns its problems."""
import mp_state

# The module's End-of-PEI callback parks every AP. Until that step is part
# of the image the APs stay in their dispatch loop after End of PEI.
END_OF_PEI_PARKS = False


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
    if not END_OF_PEI_PARKS:
        return problems
    for apic, (line,) in sorted((a, v) for a, v in lines.items() if len(v) == 1):
        if line["halted"] != "yes" or line["interrupts"] != "off":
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
