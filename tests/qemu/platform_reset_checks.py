"""Boots across platform resets, and the CMOS bytes the module keeps from
one boot to the next (the saved turbo ratio 0x51, the flex-ratio reset
marker 0x54, the alternative turbo ratio 0x55).

The ROM counts its boots in a CMOS byte of its own ("boot" line, with the
module's bytes as the boot finds them) and reports the module's bytes again
after the entry returned ("cmos-after-module"). A platform reset starts the
ROM and its report again; the harness hands the checks the last boot's
report, with the earlier ones in report.earlier_boots.

What the module does to its bytes, on a machine whose MSR 0xCE the BSP's
line reports (all processors alike on QEMU): the flex-ratio step runs only
for a ratio the policy allows (Setup 0x40, at most MSR 0xCE bits 15:8, and
not 0); it writes the ratio and resets once, and the boot after the reset
clears the marker. The saved turbo ratio is written only where the turbo
ratio limits are programmable (MSR 0xCE bit 28, never set on QEMU), by the
turbo mode's rules; the alternative ratio is never written."""
FLEX_RATIO_SETUP_OFFSET = 0x40
MARKER, SAVED_TURBO_RATIO, ALT_TURBO_RATIO = 0x54, 0x51, 0x55
RESET_PENDING = 0xFF
RATIO_LIMITS_PROGRAMMABLE = 1 << 28


def cmos(line, index):
    return line.num(f"cmos.{index:#x}")


def boots_across_platform_resets(scenario, report):
    """As many boots as the scenario's platform resets plus one, each counted
    by the ROM in order (1 for the first after QEMU started); every boot but
    the last ends in a reset (no end line); where the ROM's own reset test
    ran, the first boot ends right after its self-test line."""
    problems = []
    boots = report.earlier_boots + [report]
    if len(boots) != scenario.platform_resets + 1:
        problems.append(f"{len(boots)} boots, expected {scenario.platform_resets + 1} "
                        f"({scenario.platform_resets} platform resets)")
    for number, boot in enumerate(boots, 1):
        line = boot.first("boot")
        if line is None:
            problems.append(f"boot {number}: no boot line")
        elif line.num("count") != number:
            problems.append(f"boot {number}: the ROM counted {line.num('count'):#x}")
        if boot is not report and boot.end is not None:
            problems.append(f"boot {number} ended ({boot.end.line}) and a reset followed")
    if scenario.self_test == "platform-reset" and report.earlier_boots:
        last = report.earlier_boots[0].records[-1]
        if last.kind != "self-test" or last.get("name") != "platform-reset":
            problems.append(f"the first boot's last line is not the ROM's reset test: {last.line[:120]}")
    return problems


def flex_ratio_allowed(scenario, report):
    """The flex ratio the policy gives processor 0 (0: none)."""
    requested = scenario.setup_byte(FLEX_RATIO_SETUP_OFFSET)
    maximum = (report.cpus()[0].num("msr.0xce") >> 8) & 0xFF
    return requested if requested <= maximum else 0


def module_cmos_bytes(scenario, report):
    """The module's CMOS bytes after its entry, from those the boot found:
    the marker cleared where the flex-ratio step ran (on a reset's second
    boot and wherever the ratio already held), else as it was; the
    alternative ratio as it was; the saved turbo ratio as it was where MSR
    0xCE bit 28 is clear (where it is set, the turbo mode decides, and this
    check leaves the byte alone). On QEMU (MSR 0xCE reads 0) the module
    writes none of them."""
    found, after = report.first("boot"), report.first("cmos-after-module")
    if found is None or after is None:
        return [f"no {'boot' if found is None else 'cmos-after-module'} line"]
    want = {index: cmos(found, index) for index in (SAVED_TURBO_RATIO, MARKER, ALT_TURBO_RATIO)}
    if flex_ratio_allowed(scenario, report):
        want[MARKER] = 0
    if report.cpus()[0].num("msr.0xce") & RATIO_LIMITS_PROGRAMMABLE:
        del want[SAVED_TURBO_RATIO]
    return [f"CMOS {index:#x} is {cmos(after, index):#04x} after the module, expected {value:#04x} "
            f"(found {cmos(found, index):#04x})"
            for index, value in want.items() if cmos(after, index) != value]


CHECKS = [boots_across_platform_resets, module_cmos_bytes]
