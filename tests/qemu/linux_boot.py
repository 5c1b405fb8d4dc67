"""The Linux scenarios: after the ROM's report ends, the ROM hands the
machine to Debian's own kernel (linux-image-cloud-amd64) with the initrd of
linux_initrd.py, and the kernel judges what the boot left. Its log is what
follows the report's end line on the serial port. The checks (each
(scenario, report, kernel_log) -> [problems]) quote the kernel's lines that
say why they fail.

The kernel is 64-bit, so these scenarios run on qemu-system-x86_64, where
QEMU writes the SMM save state in its 64-bit layout (docs/qemu.md)."""
import glob
import os
import re

import checks
import end_of_pei_checks
import memory_layout
import mtrr_plan
import serial_report

QEMU_X86_64 = os.environ.get("QEMU_X86_64", "qemu-system-x86_64")
KERNEL_GLOB = "/boot/vmlinuz-*-cloud-amd64"
# console=ttyS0: the ROM's port, which the ROM has finished with by then.
# panic=-1 with QEMU's -no-reboot: the panic when the initrd's program ends
# is the end of the run.
COMMAND_LINE = "console=ttyS0 panic=-1 loglevel=7"
INIT_BEGIN = "procinit-init: /proc/mtrr begin"
INIT_END = "procinit-init: /proc/mtrr end"
END_OF_RUN = "Kernel panic - not syncing: Attempted to kill init!"

# QEMU 7.2 clears a processor's MTRRs when it is sent an INIT, which real
# processors do not (docs/qemu.md, "The BSP switch on real processors"). The
# kernel wakes every AP with INIT and start-up IPIs, finds its MTRRs all 0
# against the BSP's, and says so in these lines, whatever the boot left on
# the AP: on QEMU the consistency of the APs' MTRRs is the ROM's SMI
# collector's to judge (mtrrs_hold_the_plan), before the hand-off.
QEMU_INIT_CLEARS_MTRRS = True
INIT_CLEARED_MTRR_LINES = (
    "mtrr: your CPUs had inconsistent fixed MTRR settings",
    "mtrr: your CPUs had inconsistent variable MTRR settings",
    "mtrr: your CPUs had inconsistent MTRRdefType settings",
    "mtrr: probably your BIOS does not setup all CPUs.",
    "mtrr: corrected configuration.",
)
# What the kernel's MTRR code says about firmware that set MTRRs up badly.
MTRR_COMPLAINT = re.compile(r"mtrr|MTRR")
# What it says about the firmware's local APIC or x2APIC state.
# Any firmware complaint counts; x2APIC is named only when something is
# wrong with it (TCG's processors have none).
APIC_COMPLAINT = re.compile(r"\[Firmware (Bug|Warn)\]|(?i:x2apic)|(?i:apic.*\b(bios|firmware)\b)|"
                            r"(?i:apic id mismatch|apic.*\berror|lapic.*\bdisabled|apic.*\bdisabled)")
# What the kernel says when it finds usable RAM that the MTRRs do not make
# write-back, which it then takes away from itself.
TRIMMED_MEMORY = re.compile(r"losing \d+[KMG]?B of RAM|MTRRs don't cover all of memory")
TIMESTAMP = re.compile(r"^\[\s*\d+\.\d+\]\s?")
TYPES = {"uncachable": 0, "write-combining": 1, "write-through": 4, "write-protect": 5, "write-back": 6}
PROC_MTRR = re.compile(r"reg(\d+): base=0x([0-9a-f]+) \(\s*\d+MB\), size=\s*(\d+)([KMG])B, count=\d+: ([a-z-]+)")


def kernel_image():
    """The newest installed cloud kernel, or LINUX_KERNEL; None without one."""
    if os.environ.get("LINUX_KERNEL"):
        return os.environ["LINUX_KERNEL"]
    found = sorted(glob.glob(KERNEL_GLOB), key=os.path.getmtime)
    return found[-1] if found else None


def kernel_log(serial):
    """The kernel's lines: whatever follows the ROM's end line, without
    the kernel's timestamps."""
    lines = serial.splitlines()
    ends = [i for i, line in enumerate(lines) if line.strip().startswith(serial_report.BEGIN_LINE.replace("begin", "end"))]
    if not ends:
        return []
    return [TIMESTAMP.sub("", line.rstrip()) for line in lines[ends[-1] + 1:]]


def before_the_end_of_run(log):
    """The kernel's lines before its deliberate panic: from the panic line on
    (its call trace, the other processors stopped) the log is the end of the
    run, whose backtrace names functions that no complaint is about."""
    ends = [i for i, line in enumerate(log) if END_OF_RUN in line]
    return log[:ends[0]] if ends else log


def tail(log, count=12):
    return "; ".join(log[-count:]) if log else "(the kernel wrote nothing)"


def kernel_ran_to_its_end(scenario, report, log):
    """The kernel ran the initrd's program, which ends the run: everything
    below was said before that."""
    if not any(END_OF_RUN in line for line in log):
        return [f"the kernel did not reach the end of the run (its last lines: {tail(log)})"]
    return []


def kernel_activated_every_processor(scenario, report, log):
    """The kernel brought up every processor QEMU started."""
    found = [re.search(r"smpboot: Total of (\d+) processors activated", line) for line in log]
    counts = [int(m.group(1)) for m in found if m]
    if counts != [scenario.cpu_count]:
        said = [line for line in log if re.search(r"smpboot|smp: |CPU\d+ .*(failed|stuck|dead)|APIC", line)]
        return [f"the kernel activated {counts or 'no'} processors, QEMU started {scenario.cpu_count}: "
                f"{'; '.join(said[-12:]) or tail(log)}"]
    return []


def kernel_found_mtrrs_consistent(scenario, report, log):
    """No complaint of the kernel's MTRR code: on one processor none at all;
    on more, only the lines that QEMU's INIT explains (all three kinds of
    MTRR, which it clears on every AP the kernel wakes)."""
    copy = set(log[log.index(INIT_BEGIN):log.index(INIT_END) + 1]) if INIT_BEGIN in log and INIT_END in log else set()
    said = [line for line in before_the_end_of_run(log) if MTRR_COMPLAINT.search(line) and line not in copy
            and not line.startswith(("Command line", "Kernel command line"))]
    allowed = set(INIT_CLEARED_MTRR_LINES) if QEMU_INIT_CLEARS_MTRRS and scenario.cpu_count > 1 else set()
    wrong = [line for line in said if line not in allowed]
    problems = [f"the kernel's MTRR code says: {line}" for line in wrong]
    if allowed and wrong == [] and set(said) != allowed:
        problems.append(f"the kernel's MTRR lines {said} are not those QEMU's INIT explains {sorted(allowed)}")
    return problems


def proc_mtrr(log):
    """{register: (base, size, type)} from the initrd's copy of /proc/mtrr,
    or None when the copy is missing. The kernel's own messages may come in
    between the copy's lines on the shared console: a line of the copy
    starts with "reg"."""
    if INIT_BEGIN not in log or INIT_END not in log:
        return None
    ranges = {}
    for line in log[log.index(INIT_BEGIN) + 1:log.index(INIT_END)]:
        if not line.startswith("reg"):
            continue
        m = PROC_MTRR.match(line)
        if not m:
            raise serial_report.MalformedReport(f"a /proc/mtrr line of an unknown shape: {line}")
        size = int(m.group(3)) << {"K": 10, "M": 20, "G": 30}[m.group(4)]
        ranges[int(m.group(1))] = (int(m.group(2), 16), size, TYPES[m.group(5)])
    return ranges


def planned_ranges(scenario, report, plan):
    """{register: (base, size, type)} of the variable MTRRs the BSP holds
    after End of PEI by the plan: what the kernel reads and keeps."""
    bsp = next(r for r in report.cpus() if r["source"] == "bsp")
    final = end_of_pei_checks.final_mtrrs(scenario, report, plan, bsp, None)
    width_mask = ((1 << checks.physical_address_bits(bsp)) - 1) & ~0xFFF
    ranges = {}
    for msr in sorted(m for m in final if 0x200 <= m < 0x200 + 2 * mtrr_plan.MAX_PAIRS and m % 2 == 0):
        base, mask = final[msr], final.get(msr + 1, 0)
        if mask & 0x800:
            ranges[(msr - 0x200) // 2] = (base & width_mask, ((~mask & width_mask) + 0x1000) & width_mask, base & 0xFF)
    return ranges


def kernel_mtrrs_are_the_plan(scenario, report, log):
    """The variable MTRRs the kernel took from the BSP (/proc/mtrr) are the
    plan's after End of PEI, register by register."""
    held = proc_mtrr(log)
    if held is None:
        return [f"the initrd's program wrote no copy of /proc/mtrr (the kernel's last lines: {tail(log)})"]
    want = planned_ranges(scenario, report, checks.expected_mtrr_plan(report))
    if held != want:
        show = lambda r: {k: (hex(b), hex(s), t) for k, (b, s, t) in sorted(r.items())}  # noqa: E731
        return [f"the kernel reports the MTRRs {show(held)}, the plan has {show(want)}"]
    return []


def kernel_saw_no_apic_complaint(scenario, report, log):
    """No warning about the local APIC or x2APIC state the firmware left."""
    return [f"the kernel says: {line}" for line in before_the_end_of_run(log) if APIC_COMPLAINT.search(line)]


def kernel_kept_all_usable_ram(scenario, report, log):
    """The kernel trimmed none of the RAM the map handed it as usable (it
    trims what the MTRRs leave uncacheable)."""
    return [f"the kernel says: {line}" for line in before_the_end_of_run(log) if TRIMMED_MEMORY.search(line)]


def memory_map_usable_ram_write_back(scenario, report, log):
    """Every usable entry of the ROM's memory map above 1 MB is write-back by
    the plan's MTRRs as the kernel takes them from the BSP, and the map lists
    all the RAM that q35 has for -m (what the plan leaves uncacheable as
    reserved, not left out)."""
    entries = memory_layout.e820_entries(report)
    if not entries:
        return ["the ROM wrote no e820 lines"]
    ranges = planned_ranges(scenario, report, checks.expected_mtrr_plan(report))
    show = lambda spans: ", ".join(f"{a:#x}-{b - 1:#x}" for a, b in spans)  # noqa: E731
    problems = []
    uncached = memory_layout.usable_ram_outside_write_back(entries, ranges)
    if uncached:
        problems.append(f"usable RAM that the MTRRs leave uncacheable: {show(uncached)}")
    missing = memory_layout.ram_left_out(entries, scenario.memory)
    if missing:
        problems.append(f"RAM of -m {scenario.memory} that the map does not list: {show(missing)}")
    return problems


CHECKS = [kernel_ran_to_its_end, kernel_activated_every_processor, kernel_found_mtrrs_consistent,
          kernel_mtrrs_are_the_plan, kernel_saw_no_apic_complaint, kernel_kept_all_usable_ram,
          memory_map_usable_ram_write_back]
