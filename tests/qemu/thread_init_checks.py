"""What the per-thread set-up leaves in each processor's registers: the
machine-check banks, feature control (MSR 0x3A) and the miscellaneous
enables (MSR 0x1A0), checked against the rules for the processor QEMU
models and the module's policy.

The state before the module: on the processor that booted, what the ROM
seeded (its "seeded" line, read back); on every other processor QEMU's
reset state (RESET_STATE), which the APs keep until the module wakes them.
The scenarios' policy: every setting reads 0 (their Setup variable is
zeros where the settings live, or there is none), so thermal control is
turned off and execute-disable is turned off wherever every processor has
it."""
import cpu_info_hob
import serial_report

MCG_CAP, MCG_STATUS, MCG_CTL = 0x179, 0x178, 0x17B
FIRST_BANK = 0x400
BANK8_CONTROL2 = 0x288
MISC_ENABLE, FEATURE_CONTROL = 0x1A0, 0x3A
ALL_ONES = (1 << 64) - 1
MCG_CTL_PRESENT, MCG_CMCI_PRESENT, MCG_BIT24 = 1 << 8, 1 << 10, 1 << 24
MACHINE_CHECK_EDX = (1 << 7) | (1 << 14)
FAST_STRINGS, THERMAL_CONTROL, PSTATE_ENABLE, EXECUTE_DISABLE_OFF = 1 << 0, 1 << 3, 1 << 16, 1 << 34
FEATURE_CONTROL_LOCK, VMX_OUTSIDE_SMX = 1 << 0, 1 << 2

# QEMU 7.2's state at reset: fast strings on, feature control 0, every
# bank enabled and clear, the global control all ones; and on a model with
# MONITOR/MWAIT (CPUID 1 ECX bit 3) MSR 0x1A0 bit 18 (ENABLE_MONITOR_FSM) set.
RESET_STATE = {MISC_ENABLE: 0x1, FEATURE_CONTROL: 0, MCG_STATUS: 0, MCG_CTL: ALL_ONES}
MONITOR_ECX, MISC_ENABLE_MONITOR = 1 << 3, 1 << 18


def reset_value(msr, line):
    """What QEMU's processor of the line's CPUID holds in the MSR at reset."""
    if FIRST_BANK <= msr < FIRST_BANK + 4 * 32:
        return ALL_ONES if msr % 4 == 0 else 0
    if msr == MISC_ENABLE and line.num("cpuid1.ecx") & MONITOR_ECX:
        return RESET_STATE[MISC_ENABLE] | MISC_ENABLE_MONITOR
    return RESET_STATE.get(msr, 0)


# The policy the scenarios give the module, from the setup variables it reads.
THERMAL_MONITOR_ENABLE = 0
EXECUTE_DISABLE_ENABLE = 0
VIRTUALIZATION_ENABLE = 0


def final_lines(report):
    return [r for r in report.cpus() if r["source"] in serial_report.FINAL_SOURCES]


def before(report, line):
    """msr -> value before the module ran, for this processor."""
    seeded = report.first("seeded")
    if seeded is not None and seeded.num("apic") == line.num("apic"):
        values = {int(k[4:], 16): seeded.num(k) for k in seeded.fields if k.startswith("msr.")}
        return lambda msr: values[msr] if msr in values else reset_value(msr, line)
    return lambda msr: reset_value(msr, line)


def msr(line, number):
    return line.num(f"msr.{number:#x}")


def shown(scenario, line, number):
    """Whether the line can show the register: a virtual processor under KVM
    lacks some (the ROM leaves them out of its line); everywhere else a
    missing register is a malformed report."""
    return not scenario.kvm or f"msr.{number:#x}" in line.fields


def machine_check_banks_programmed(scenario, report):
    """Where every processor has the machine-check architecture (CPUID 1 EDX
    bits 7 and 14): on each, every bank MSR 0x179 counts has its status
    cleared and its control all ones, the global control all ones when 0x179
    bit 8 has it, MSR 0x178 bit 0 cleared when 0x179 bit 24 is set, and 0x288
    (bank 8's second control register) cleared with more than 7 banks where
    0x179 bit 10 says the second control registers exist (QEMU's MCG_CAP
    0x0100010A has 10 banks without them, and QEMU reads 0x288 as 0).
    Elsewhere the banks are as they were."""
    lines = final_lines(report)
    programmed = all(line.num("cpuid1.edx") & MACHINE_CHECK_EDX == MACHINE_CHECK_EDX for line in lines)
    problems = []
    for line in lines:
        was = before(report, line)
        if not shown(scenario, line, MCG_CAP):
            continue
        cap = msr(line, MCG_CAP)
        banks = cap & 0xFF
        want = {}
        for i in range(banks):
            want[FIRST_BANK + 4 * i] = ALL_ONES if programmed else was(FIRST_BANK + 4 * i)
            want[FIRST_BANK + 4 * i + 1] = 0 if programmed else was(FIRST_BANK + 4 * i + 1)
        if cap & MCG_CTL_PRESENT:
            want[MCG_CTL] = ALL_ONES if programmed else was(MCG_CTL)
        if programmed and cap & MCG_BIT24:
            want[MCG_STATUS] = was(MCG_STATUS) & ~1
        if programmed and banks > 7 and cap & MCG_CMCI_PRESENT:
            want[BANK8_CONTROL2] = 0
        for number, value in sorted(want.items()):
            if not shown(scenario, line, number):
                continue
            if msr(line, number) != value:
                problems.append(f"{line['source']} {line['apic']}: MSR {number:#x} is {msr(line, number):#x}, "
                                f"expected {value:#x} (MCG_CAP {cap:#x})")
    return problems


def feature_control_and_misc_enables(scenario, report):
    """MSR 0x1A0: fast strings set, automatic thermal control as the policy
    says (off), execute-disable turned off where the policy does not enable
    it and every processor has it, enhanced performance-state control set
    where CPUID 1 ECX bit 7 is, every other bit as before (bits 16 and 34
    are never cleared). MSR 0x3A: locked, with virtualization outside SMX
    where every processor has it and the policy enables it, on a processor
    with VMX or SMX and not locked before; untouched on any other."""
    lines = final_lines(report)
    common = cpu_info_hob.common_words(lines)
    problems = []
    for line in lines:
        was = before(report, line)
        misc = was(MISC_ENABLE) | FAST_STRINGS
        misc = misc | THERMAL_CONTROL if THERMAL_MONITOR_ENABLE else misc & ~THERMAL_CONTROL
        if not EXECUTE_DISABLE_ENABLE and cpu_info_hob.has(common, cpu_info_hob.EXECUTE_DISABLE):
            misc |= EXECUTE_DISABLE_OFF
        if line.num("cpuid1.ecx") & cpu_info_hob.PSTATE_CONTROL_ECX:
            misc |= PSTATE_ENABLE
        own = cpu_info_hob.feature_words(line)
        control = was(FEATURE_CONTROL)
        if (cpu_info_hob.has(own, cpu_info_hob.VMX) or cpu_info_hob.has(own, cpu_info_hob.SMX)) \
                and not control & FEATURE_CONTROL_LOCK:
            control |= FEATURE_CONTROL_LOCK
            if cpu_info_hob.has(common, cpu_info_hob.VMX) and VIRTUALIZATION_ENABLE:
                control |= VMX_OUTSIDE_SMX
        for number, value in ((MISC_ENABLE, misc), (FEATURE_CONTROL, control)):
            if not shown(scenario, line, number):
                continue
            if msr(line, number) != value:
                problems.append(f"{line['source']} {line['apic']}: MSR {number:#x} is {msr(line, number):#x}, "
                                f"expected {value:#x}")
    return problems
