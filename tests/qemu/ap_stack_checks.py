"""How deep the APs went into their stacks. The ROM hands out every page
painted and, after End of PEI, reports per AP the deepest byte of its 4-KB
page that lost the paint ("ap-stack" lines) and the greatest ("ap-stack-
deepest"). The module's AP side must stay within AP_STACK_BUDGET of it."""
import mp_state

AP_STACK_BUDGET = 0x400


def ap_stacks_within_budget(scenario, report):
    if scenario.rom_refuses:
        return []
    context, why = mp_state.mp_context(report)
    if context is None:
        return [why]
    table, why = mp_state.cpu_table(report, context)
    if table is None:
        return [why]
    expected = {n: e.stack_top for n, e in enumerate(table) if e.stack_top != 0}
    lines = {line.num("cpu"): line for line in report.all("ap-stack")}
    summary = report.first("ap-stack-deepest")
    if summary is None:
        return ["the report has no ap-stack-deepest line"]
    problems = []
    if sorted(lines) != sorted(expected):
        problems.append(f"ap-stack lines for processors {sorted(lines)}, the table has stacks for {sorted(expected)}")
    deepest = 0
    for n, line in sorted(lines.items()):
        used = line.num("deepest")
        deepest = max(deepest, used)
        if expected.get(n) != line.num("top"):
            problems.append(f"processor {n}: stack top {line['top']}, the table says {expected.get(n)}")
        # Every AP ran its loop and procedures on this page: an untouched
        # page means the paint or the page is not the one used.
        if used == 0:
            problems.append(f"processor {n}: nothing written to its stack page")
        if used > AP_STACK_BUDGET:
            problems.append(f"processor {n} used {used} bytes of its stack, over {AP_STACK_BUDGET}")
    if summary.num("bytes") != deepest or summary.num("stacks") != len(lines):
        problems.append(f"ap-stack-deepest says {summary['bytes']} over {summary['stacks']} stacks, "
                        f"the lines {deepest:#x} over {len(lines)}")
    return problems


CHECKS = [ap_stacks_within_budget]
