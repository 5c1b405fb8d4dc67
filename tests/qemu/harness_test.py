"""The harness's own test: damaged serial reports, and checks or a sim
comparison that fail in themselves, are failed scenarios with a message,
never an exception that stops the run. run-all runs this first."""
import json
import os
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools", "fv-builder"))

import checks  # noqa: E402
import fv_builder  # noqa: E402
import mtrr_plan  # noqa: E402
import cpu_model  # noqa: E402
import custom_machine  # noqa: E402
import kvm_mode  # noqa: E402
import linux_boot  # noqa: E402
import memory_layout  # noqa: E402
import qemu_machine  # noqa: E402
import scenario_run  # noqa: E402
import serial_report  # noqa: E402
import sim_comparison  # noqa: E402
from scenarios import Scenario  # noqa: E402
import platform_reset_checks  # noqa: E402
import thread_init_checks  # noqa: E402
from serial_report import SerialReport, split_boots  # noqa: E402

BEGIN = "@procinit begin version=0x00000001"
MACHINE = ("@procinit machine cpus=0x00000001 ram=0x000000001f800000 boot-mode=0x00000000 "
           "ram-below-4g=0x01f800000 smram-register=0x1c000000 smram-base=0x1f000000 bsp-apic=0x00 bsp-bist=0x00000000")

# (what is damaged, serial text, a phrase the problems must contain)
DAMAGED_REPORTS = [
    ("a bare end line", f"{BEGIN}\n{MACHINE}\n@procinit end\n", "no field 'result'"),
    ("no machine line", f"{BEGIN}\n@procinit end result=pass reason=none\n", "no machine line"),
    ("a number that is none", f"{BEGIN}\n{MACHINE.replace('cpus=0x00000001', 'cpus=zz')}\n"
     "@procinit end result=pass reason=none\n", "cpus=zz"),
    ("a line cut short", f"{BEGIN}\n{MACHINE}\n@procinit cpu apic=0x00 bs", "no field 'source'"),
    ("a report that stops before its end", f"{BEGIN}\n{MACHINE}\n@procinit dispatch file=x\n", "no end line"),
    ("lines after the end", f"{BEGIN}\n{MACHINE}\n@procinit end result=pass reason=none\n"
     "@procinit failure reason=late\n", "after the end line"),
    ("a kind alone", f"{BEGIN}\n{MACHINE}\n@procinit\n@procinit end result=pass reason=none\n", ""),
]

SCENARIO_KINDS = [
    Scenario("module-boot", sim_preset="sig-206a1-1p2c1t"),
    Scenario("refusal", rom_refuses="variable-store-malformed"),
    Scenario("self-test", self_test="reentry"),
]


class DamagedReports(unittest.TestCase):
    def test_every_damaged_report_is_a_failed_scenario(self):
        with tempfile.TemporaryDirectory() as workdir:
            for what, text, phrase in DAMAGED_REPORTS:
                for scenario in SCENARIO_KINDS:
                    with self.subTest(report=what, scenario=scenario.name):
                        problems = scenario_run.report_problems(scenario, SerialReport(text),
                                                                "/nonexistent/procinit-sim", workdir)
                        self.assertTrue(problems, "a damaged report passed")
                        if scenario.name == "module-boot":
                            self.assertIn(phrase, "\n".join(problems))


def boot_line(count):
    return f"@procinit boot count={count:#010x} cmos.0x51=0x00 cmos.0x54=0x00 cmos.0x55=0x00"


END = "@procinit end result=pass reason=none"
# (what the serial output holds, the scenario's platform resets, a phrase the
# boot check's problems must contain, or None where it holds)
BOOT_SEQUENCES = [
    ("one boot", f"{BEGIN}\n{boot_line(1)}\n{END}\n", 0, None),
    ("a reset, then a boot", f"noise\n{BEGIN}\n{boot_line(1)}\n{BEGIN}\n{boot_line(2)}\n{END}\n", 1, None),
    ("a reset nobody expects", f"{BEGIN}\n{boot_line(1)}\n{BEGIN}\n{boot_line(2)}\n{END}\n", 0, "2 boots"),
    ("a first boot that ended", f"{BEGIN}\n{boot_line(1)}\n{END}\n{BEGIN}\n{boot_line(2)}\n{END}\n", 1,
     "ended"),
    ("a count the CMOS byte lost", f"{BEGIN}\n{boot_line(1)}\n{BEGIN}\n{boot_line(1)}\n{END}\n", 1,
     "counted"),
]


class BootsAcrossResets(unittest.TestCase):
    def test_each_sequence_is_split_at_begin_lines_and_judged(self):
        for what, text, resets, phrase in BOOT_SEQUENCES:
            with self.subTest(sequence=what):
                *earlier, last = split_boots(text)
                self.assertEqual(len(earlier), text.count(BEGIN) - 1)
                report = SerialReport(last, [SerialReport(t) for t in earlier])
                problems = platform_reset_checks.boots_across_platform_resets(
                    Scenario("x", platform_resets=resets), report)
                if phrase is None:
                    self.assertEqual(problems, [])
                else:
                    self.assertIn(phrase, "\n".join(problems))


class FaultsInTheHarness(unittest.TestCase):
    def test_a_check_that_raises_is_one_problem_and_the_others_run(self):
        def broken(scenario, report):
            raise RuntimeError("broken check")
        saved = checks.CHECKS[:]
        checks.CHECKS.insert(0, broken)
        try:
            problems = scenario_run.report_problems(Scenario("x"), SerialReport(f"{BEGIN}\n{MACHINE}\n"),
                                                    "/nonexistent", "/tmp")
        finally:
            checks.CHECKS[:] = saved
        self.assertIn("broken: raised RuntimeError: broken check", problems)
        self.assertTrue(any(p.startswith("boot_completed:") for p in problems))

    def test_a_sim_comparison_that_cannot_run_is_a_problem(self):
        with tempfile.TemporaryDirectory() as workdir:
            problems = scenario_run.report_problems(Scenario("x", sim_preset="sig-206a1-1p2c1t"),
                                                    SerialReport(f"{BEGIN}\n{MACHINE}\n"),
                                                    "/nonexistent/procinit-sim", workdir)
        self.assertTrue(any(p.startswith("sim comparison:") for p in problems), problems)



# Stand-ins for QEMU: (what it does, shell script, timeout, expected exit status, timed out)
FAKE_QEMUS = [
    # A large machine's warnings: far more than a pipe holds, written while it runs.
    ("floods its standard error", "head -c 4000000 /dev/zero | tr '\\0' w >&2; exit 33", 20, 33, False),
    ("never ends", "exec sleep 600", 1, None, True),
]


class QemuRuns(unittest.TestCase):
    def test_runs_end_with_qemu_or_at_their_time_limit(self):
        saved = qemu_machine.QEMU
        try:
            with tempfile.TemporaryDirectory() as workdir:
                for what, script, timeout, status, timed_out in FAKE_QEMUS:
                    with self.subTest(qemu=what):
                        fake = os.path.join(workdir, "fake-qemu")
                        with open(fake, "w") as f:
                            f.write(f"#!/bin/sh\n{script}\n")
                        os.chmod(fake, 0o755)
                        qemu_machine.QEMU = fake
                        result = qemu_machine.run("rom", workdir, "SandyBridge", "1", timeout=timeout)
                        self.assertEqual(result.timed_out, timed_out)
                        if status is not None:
                            self.assertEqual(result.exit_status, status)
                            self.assertGreater(len(result.stderr), 1000000)
        finally:
            qemu_machine.QEMU = saved



# -smp as QEMU 7.2 fills it in on q35: (argument, (sockets, cores, threads) or None for a refusal)
SMP_ARGUMENTS = [
    ("4", (1, 4, 1)),
    ("8,sockets=2", (2, 4, 1)),
    ("8,cores=2", (4, 2, 1)),
    ("8,sockets=2,cores=2", (2, 2, 2)),
    ("sockets=2,cores=3,threads=2", (2, 3, 2)),
    ("255", (1, 255, 1)),
    ("6,sockets=4", None),        # 6 does not divide into 4 sockets
    ("4,maxcpus=8", None),        # hot-plug slots: not every processor started
    ("4,dies=2", None),
    ("4,books=2", None),
    ("four", None),
]


class CustomMachines(unittest.TestCase):
    def test_smp_arguments(self):
        for text, want in SMP_ARGUMENTS:
            with self.subTest(smp=text):
                if want is None:
                    with self.assertRaises(custom_machine.OptionError):
                        custom_machine.parse_smp(text)
                else:
                    self.assertEqual(custom_machine.parse_smp(text), want)

    def test_the_sim_twin_only_for_models_the_sim_describes(self):
        with tempfile.TemporaryDirectory() as workdir:
            known = custom_machine.scenario_from_options("4,sockets=2", "SandyBridge", "1G", "single")
            path, why = custom_machine.sim_twin(known, workdir)
            self.assertIsNone(why)
            with open(path) as f:
                machine = json.load(f)
            self.assertEqual(machine["topology"], {"packages": 2, "coresPerPackage": 2, "threadsPerCore": 1, "bsp": 0})
            unknown = custom_machine.scenario_from_options("2", "Nehalem", "504M", "single")
            self.assertEqual(custom_machine.sim_twin(unknown, workdir)[0], None)

    def test_a_package_of_one_logical_processor_has_no_htt_bit(self):
        preset = {"topology": {}, "cpuid": [{"leaf": 1, "edx": "0x178bfbfd"}, {"leaf": 6, "eax": "0x4"}]}
        for (sockets, cores, threads), edx in [((1, 1, 1), 0x078BFBFD), ((4, 1, 1), 0x078BFBFD),
                                               ((1, 4, 1), 0x178BFBFD), ((2, 1, 2), 0x178BFBFD)]:
            with self.subTest(topology=(sockets, cores, threads)):
                machine = custom_machine.in_topology(preset, sockets, cores, threads)
                self.assertEqual(int(machine["cpuid"][0]["edx"], 0), edx)
                self.assertEqual(machine["cpuid"][1], preset["cpuid"][1])
                self.assertEqual(machine["topology"]["packages"] * machine["topology"]["coresPerPackage"]
                                 * machine["topology"]["threadsPerCore"], sockets * cores * threads)


if __name__ == "__main__":
    unittest.main()


MB, GB = 1 << 20, 1 << 30
WIDTH_36 = 0x24


def pairs_of(plan):
    """{pair: (base MSR value, range size)} of the pairs the plan makes valid."""
    out = {}
    for msr in range(0x200, 0x200 + 2 * mtrr_plan.MAX_PAIRS, 2):
        mask = plan.get(msr + 1, 0)
        if mask & mtrr_plan.MASK_VALID:
            out[(msr - 0x200) // 2] = (plan[msr], ((~mask & ((1 << 36) - 1)) | 0xFFF) + 1)
    return out


class MtrrPlan(unittest.TestCase):
    """The checks' own plan gives the plans docs/mtrr-plan.md shows."""
    FLASH = (0xFF800006, 8 * MB)

    def test_the_documented_examples(self):
        examples = [
            (2 * GB, 10, {0: (6, 2 * GB), 9: self.FLASH}),
            (2 * GB - 72 * MB, 10, {0: (6, 2 * GB), 1: (2 * GB - 64 * MB, 64 * MB),
                                    2: (2 * GB - 72 * MB, 8 * MB), 9: self.FLASH}),
            (3 * GB, 10, {0: (6, 2 * GB), 1: (2 * GB + 6, GB), 9: self.FLASH}),
            (0xFF800000, 10, {**{n: ((1 << 32) - (1 << (32 - n)) + 6, 1 << (31 - n)) for n in range(9)},
                              9: self.FLASH}),
            (0xFF800000, 8, {0: (6, 4 * GB), 1: (0xFF800000, 8 * MB), 7: self.FLASH}),
        ]
        for top, pairs, want in examples:
            plan = mtrr_plan.plan(top, 0x500 | pairs, WIDTH_36)
            self.assertEqual(pairs_of(plan), want, f"top {top:#x}, {pairs} pairs")
            self.assertEqual(sorted(m for m in plan if m not in mtrr_plan.FIXED_MTRRS), list(range(0x200, 0x200 + 2 * pairs)))
            self.assertEqual([plan[m] for m, _ in mtrr_plan.FIXED_PLAN], [v for _, v in mtrr_plan.FIXED_PLAN])

    def test_no_pairs_and_a_pair_left_enabled(self):
        self.assertEqual(sorted(mtrr_plan.plan(0x1F800000, 0, WIDTH_36)), mtrr_plan.FIXED_MTRRS)
        self.assertNotIn(7, pairs_of(mtrr_plan.plan(0x1F800000, 8, WIDTH_36, highest_mask_before=0x800)))


class MicrocodeWalk(unittest.TestCase):
    """The checks' prediction of the module's walk over the ROM's file."""
    def walk(self, updates, signature):
        return checks.microcode_walk_finds(fv_builder.microcode_file_contents(updates), signature, 1)

    def test_every_family_of_the_scenarios_finds_its_update_in_the_rom(self):
        rom = checks.rom_microcode_updates(Scenario("x"))
        for signature in (0x206A1, 0x106A3, 0x206C1, 0x206D7, 0x206E6, 0x206F2, 0x306A9):
            self.assertTrue(self.walk(rom, signature), hex(signature))
        self.assertFalse(self.walk(rom, 0x652))
        self.assertFalse(self.walk([], 0x206A1))

    def test_data_behind_a_datasize_0_header_is_read_as_an_extended_table(self):
        after = {"signature": "0x206F2", "dataSize": "0x100"}
        self.assertTrue(self.walk([{"signature": "0x1", "dataSize": "0"}, after], 0x206F2))
        # A pattern reads as a count of 20 or more: the walk ends there.
        self.assertFalse(self.walk([{"signature": "0x1", "dataSize": "0", "fill": "0xD7"}, after], 0x206F2))
        # TotalSize 0 with data: a step of 0 ends the walk.
        self.assertFalse(self.walk([{"signature": "0x1", "totalSize": "0"}, after], 0x206F2))


# (what the kernel says, the check that must object, or None: nothing wrong)
KERNEL_LINES = [
    ("smpboot: Total of 3 processors activated (15000.00 BogoMIPS)", "kernel_activated_every_processor"),
    ("WARNING: BIOS bug: CPU MTRRs don't cover all of memory, losing 223MB of RAM.",
     ("kernel_found_mtrrs_consistent", "kernel_kept_all_usable_ram")),
    ("mtrr: your CPUs had inconsistent variable MTRR settings", "kernel_found_mtrrs_consistent"),
    ("APIC disabled by BIOS", "kernel_saw_no_apic_complaint"),
    ("x2apic enabled by BIOS, switching to x2apic ops", "kernel_saw_no_apic_complaint"),
    ("[Firmware Bug]: TSC_DEADLINE disabled due to Errata; please update microcode", "kernel_saw_no_apic_complaint"),
    ("IOAPIC[0]: apic_id 0, version 32, address 0xfec00000, GSI 0-23", None),
    ("APIC: Switch to symmetric I/O mode setup", None),
]


class KernelLog(unittest.TestCase):
    """The Linux checks on a kernel log of one processor that holds nothing
    wrong, but for the one line each row adds."""
    GOOD = ["smpboot: Total of 1 processors activated (5192.19 BogoMIPS)", linux_boot.INIT_BEGIN,
            "reg00: base=0x000000000 (    0MB), size=  512MB, count=1: write-back",
            "reg01: base=0x01f800000 (  504MB), size=    8MB, count=1: uncachable", linux_boot.INIT_END,
            linux_boot.END_OF_RUN]

    def test_the_log_follows_the_reports_end_line(self):
        serial = f"{BEGIN}\n@procinit end result=pass reason=none\n[    0.000000] Linux version 6.1\n[   1.5] x\n"
        self.assertEqual(linux_boot.kernel_log(serial), ["Linux version 6.1", "x"])

    # The checks that read the kernel's lines alone (the others hold them
    # against the ROM's report).
    LOG_CHECKS = [c for c in linux_boot.CHECKS
                  if c not in (linux_boot.kernel_mtrrs_are_the_plan, linux_boot.memory_map_usable_ram_write_back)]

    def test_each_line_is_judged_by_its_check(self):
        scenario = Scenario("linux-one-processor", linux=True)
        for line, objecting in KERNEL_LINES:
            objecting = objecting if isinstance(objecting, tuple) else (objecting,)
            log = [line if "Total of" in line else self.GOOD[0]] + self.GOOD[1:-1] + \
                ([] if "Total of" in line else [line]) + self.GOOD[-1:]
            for check in self.LOG_CHECKS:
                with self.subTest(line=line, check=check.__name__):
                    problems = check(scenario, None, log)
                    self.assertEqual(bool(problems), check.__name__ in objecting, problems)

    def test_the_deliberate_panic_is_no_complaint(self):
        """The panic that ends the run, its call trace and the other
        processors' backtraces name functions (native_x2apic_icr_read) that
        no complaint is about; the same line before the panic is one."""
        scenario = Scenario("linux-smp-4", cores=4, smp="4", linux=True)
        start = ["smpboot: Total of 4 processors activated (20767.64 BogoMIPS)",
                 *linux_boot.INIT_CLEARED_MTRR_LINES, *self.GOOD[1:-1]]
        trace = [f"{linux_boot.END_OF_RUN} exitcode=0x00000000",
                 "CPU: 0 PID: 1 Comm: init Not tainted 6.1.0-59-cloud-amd64 #1  Debian 6.1.158-1",
                 "Call Trace:", " <TASK>", " dump_stack_lvl+0x44/0x5c", " panic+0x118/0x2ed",
                 " do_exit.cold+0x15/0x15", "NMI backtrace for cpu 2", " native_x2apic_icr_read+0x1/0x10",
                 " mtrr_type_lookup+0x2f/0x60", "x2apic: IRQ remapping doesn't support X2APIC mode",
                 "---[ end Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000 ]---"]
        for check in self.LOG_CHECKS:
            with self.subTest(check=check.__name__):
                self.assertEqual(check(scenario, None, start + trace), [])
        complaint = start + [" native_x2apic_icr_read+0x1/0x10"] + trace
        self.assertTrue(linux_boot.kernel_saw_no_apic_complaint(scenario, None, complaint))

    def test_the_copy_of_proc_mtrr(self):
        self.assertEqual(linux_boot.proc_mtrr(self.GOOD), {0: (0, 512 << 20, 6), 1: (0x1F800000, 8 << 20, 0)})
        self.assertIsNone(linux_boot.proc_mtrr(self.GOOD[:1]))
        # The kernel's messages come in between the copy's lines on the console.
        mixed = self.GOOD[:2] + ["clocksource: Switched to clocksource tsc"] + self.GOOD[2:]
        self.assertEqual(linux_boot.proc_mtrr(mixed), linux_boot.proc_mtrr(self.GOOD))
        with self.assertRaises(serial_report.MalformedReport):
            linux_boot.proc_mtrr(self.GOOD[:2] + ["reg01: base=0x01f800000 (504MB) cut"] + self.GOOD[3:])


# -m, the RAM q35 keeps below 4 GB and above, and the SMRAM base register the
# ROM must derive (None: the ROM refuses the machine).
MIB, GIB = 1 << 20, 1 << 30
MEMORY_SIZES = [
    ("48M", 48 * MIB, 0, None),
    ("56M", 56 * MIB, 0, 0x00000000),
    ("128M", 128 * MIB, 0, 0x04000000),
    ("503M", 503 * MIB, 0, 0x18000000),
    ("504M", 504 * MIB, 0, 0x1C000000),
    ("1G", GIB, 0, 0x3C000000),
    ("2815M", 2815 * MIB, 0, 0xAC000000),
    ("2816M", 2 * GIB, 768 * MIB, 0x7C000000),
    ("8G", 2 * GIB, 6 * GIB, 0x7C000000),
]
# A 1-GB machine's plan: 0 to 1 GB write-back, 8 MB at 0x3F800000 uncacheable.
PLAN_1G = {0: (0, GIB, 6), 1: (0x3F800000, 8 * MIB, 0)}
# (what, e820 entries, uncacheable usable spans, RAM left out) for -m 1G.
MEMORY_MAPS = [
    ("SMRAM at the top, the rest reserved",
     [(0, 0x30000, 1), (0x30000, 0x10000, 2), (0x40000, 0x3EFC0000, 1), (0x3F000000, 0x800000, 2),
      (0x3F800000, 0x800000, 2)], [], []),
    ("the RAM above SMRAM handed as usable",
     [(0, 0x3F000000, 1), (0x3F000000, 0x800000, 2), (0x3F800000, 0x800000, 1)], [(0x3F800000, GIB)], []),
    ("the RAM above SMRAM left out", [(0, 0x3F000000, 1), (0x3F000000, 0x800000, 2)], [], [(0x3F800000, GIB)]),
]


class MemoryLayout(unittest.TestCase):
    def test_q35_ram_and_the_default_smram(self):
        for memory, low, high, register in MEMORY_SIZES:
            with self.subTest(memory=memory):
                self.assertEqual(memory_layout.q35_ram(memory), (low, high))
                self.assertEqual(memory_layout.default_smram_register(low), register)
                refused = memory_layout.refused_for_memory(Scenario("m", memory=memory))
                self.assertEqual(refused, None if register is not None else "smram-outside-ram")

    def test_the_map_against_the_mtrrs_and_the_ram(self):
        for what, entries, uncached, missing in MEMORY_MAPS:
            with self.subTest(what):
                self.assertEqual(memory_layout.usable_ram_outside_write_back(entries, PLAN_1G), uncached)
                self.assertEqual(memory_layout.ram_left_out(entries, "1G"), missing)

    def test_ram_above_4_gb_must_be_listed(self):
        low = [(0, 0x7F000000, 1), (0x7F000000, 0x1000000, 2)]
        self.assertEqual(memory_layout.ram_left_out(low, "3G"), [(1 << 32, (1 << 32) + GIB)])
        self.assertEqual(memory_layout.ram_left_out(low + [(1 << 32, GIB, 2)], "3G"), [])


class ResetState(unittest.TestCase):
    """QEMU sets MSR 0x1A0 bit 18 at reset on a model with MONITOR (CPUID 1
    ECX bit 3), on no other; the rest of the reset state is the same."""
    def test_misc_enable_follows_monitor(self):
        for ecx, misc in ((0x00000008, 0x40001), (0x80000209, 0x40001), (0x80000201, 0x1), (0, 0x1)):
            with self.subTest(ecx=hex(ecx)):
                line = SerialReport(f"@procinit cpu apic=0x01 bsp=0 source=smi cpuid1.eax=0x000206a1 cr0=0x33 "
                                    f"cr4=0x0 eflags=0x2 cpuid1.ecx={ecx:#010x}").cpus()[0]
                self.assertEqual(thread_init_checks.reset_value(thread_init_checks.MISC_ENABLE, line), misc)
                self.assertEqual(thread_init_checks.reset_value(thread_init_checks.FEATURE_CONTROL, line), 0)


REFUSAL = f"{BEGIN}\n{MACHINE}\n@procinit failure reason=smram-outside-ram\n@procinit end result=fail reason=smram-outside-ram\n"
# (what, report, the refusal machine_refused finds or None)
REFUSALS = [
    ("too little RAM", REFUSAL, "smram-outside-ram"),
    ("a processor the ROM cannot run on", f"{BEGIN}\n@procinit unsupported-processor has-cpuid=yes cpuid1.edx=0x0 "
     "fpu=yes msr=yes apic=yes cmov=no mmx=yes\n@procinit end result=fail reason=unsupported-processor\n",
     "unsupported-processor"),
    ("a pass", f"{BEGIN}\n{MACHINE}\n@procinit end result=pass reason=none\n", None),
    ("a failure of the boot", REFUSAL.replace("smram-outside-ram", "exception"), None),
    ("the module dispatched first", REFUSAL.replace(f"{MACHINE}\n", f"{MACHINE}\n@procinit dispatch file=x\n"), None),
    ("a second failure", REFUSAL.replace("@procinit end", "@procinit failure reason=other\n@procinit end"), None),
    ("a damaged report", REFUSAL.replace(MACHINE, MACHINE.replace("cpus=0x00000001", "cpus=zz")), None),
]


class Refusals(unittest.TestCase):
    def test_a_refusal_by_design_is_told_from_a_failure(self):
        for what, text, reason in REFUSALS:
            with self.subTest(what):
                self.assertEqual(checks.machine_refused(SerialReport(text)), reason)


class CpuModels(unittest.TestCase):
    def test_cpu_arguments_and_the_xsave_rule(self):
        self.assertEqual(cpu_model.split_cpu("SandyBridge,model=45,stepping=7,-xsaveopt,+x2apic,pmu=off"),
                         ("SandyBridge", {"model": 45, "stepping": 7, "xsaveopt": False, "x2apic": True,
                                          "pmu": False}))
        for props, stops in (({"xsave": True, "xsaveopt": False}, True), ({"xsave": True, "xsaveopt": True}, False),
                             ({"xsave": False, "xsaveopt": False}, False), ({}, False)):
            with self.subTest(props=props):
                self.assertEqual(cpu_model.tcg_stops_linux(props), stops)


# The twin comparison's one MTRR difference: (what, QEMU's processor, the
# sim's window pair 0x20E/0x20F, QEMU's, QEMU's 0x200 too, whether it passes).
# The machine line's SMRAM makes the plan one cover with a carve-out, the
# flash window in the eighth and highest of QEMU's eight pairs.
WINDOW, NO_WINDOW = (0xFF800006, 0xFFF800800), (0, 0)
PER_VCPU_CASES = [
    ("a second thread keeps the window on QEMU", "second", NO_WINDOW, WINDOW, None, True),
    ("a second thread without it, as on hardware", "second", NO_WINDOW, NO_WINDOW, None, False),
    ("a first thread keeping it", "first", NO_WINDOW, WINDOW, None, False),
    ("the window kept in the sim too (a saved table)", "second", WINDOW, WINDOW, None, True),
    ("a second thread differing in another MTRR as well", "second", NO_WINDOW, WINDOW, 0x7, False),
    ("no leaf 0xB: every processor a first thread", "no-leaf-0xb", NO_WINDOW, WINDOW, None, False),
]


def per_vcpu_report(kind, window, base0=None):
    """A QEMU report of the BSP and one AP (APIC ID 1; 2 for a first thread),
    both holding the plan but the AP's window pair as given."""
    plan = mtrr_plan.plan(0x1F800000, 0x508, WIDTH_36)
    leaf_b = "cpuid0.eax=0x0000000a" if kind == "no-leaf-0xb" else "cpuid0.eax=0x0000000d cpuidb.0.eax=0x00000001"
    common = f"{leaf_b} cpuid80000000.eax=0x80000008 cpuid80000008.eax=0x00003024 cr0=0x00000033"

    def cpu(apic, source, mtrrs):
        fields = " ".join(f"msr.{m:#x}=0x{v:016x}" for m, v in sorted(mtrrs.items()))
        return f"@procinit cpu apic={apic:#04x} bsp={int(source == 'bsp')} source={source} {common} {fields}"
    bsp = {**plan, 0xFE: 0x508, 0x2FF: 0xC00, 0x20E: 0, 0x20F: 0}
    ap = {**bsp, 0x20E: window[0], 0x20F: window[1]}
    if base0 is not None:
        ap[0x200] = base0
    ap_id = 2 if kind == "first" else 1
    return SerialReport(f"{BEGIN}\n{MACHINE}\n{cpu(0, 'bsp', bsp)}\n{cpu(ap_id, 'smi', ap)}\n{END}\n"), ap_id, plan


class QemuKeepsMtrrsPerVcpu(unittest.TestCase):
    def test_only_a_second_threads_flash_window_may_differ_from_the_twin(self):
        with tempfile.TemporaryDirectory() as workdir:
            preset = os.path.join(workdir, "preset.json")
            with open(preset, "w") as f:
                json.dump({"msrs": {"0xfe": "0x508"}}, f)
            for what, kind, in_sim, in_qemu, base0, passes in PER_VCPU_CASES:
                with self.subTest(case=what):
                    report, ap_id, plan = per_vcpu_report(kind, in_qemu, base0)
                    final = {**plan, 0x2FF: 0xC00, 0x20E: 0, 0x20F: 0}
                    sim = {"processors": [
                        {"apicId": "0x0", "cr0": "0x33", "msrs": {f"{m:#x}": f"{v:#x}" for m, v in final.items()}},
                        {"apicId": f"{ap_id:#x}", "cr0": "0x33",
                         "msrs": {f"{m:#x}": f"{v:#x}" for m, v in {**final, 0x20E: in_sim[0], 0x20F: in_sim[1]}.items()}}]}
                    problems = sim_comparison.compare_mtrrs(sim, report, preset)
                    self.assertEqual(problems == [], passes, problems)


PLANNED_BSP, PLANNED_AP = 0x1EFF8000, 0x1EFF8400


def smm_report(bsp_smbase=PLANNED_BSP, ap_rounds=(PLANNED_AP, PLANNED_AP), ap_entry=PLANNED_AP,
               parked=("yes", "off"), bsp_parked_line=False):
    """A report of two processors after the boot: the BSP's own SMI and the
    AP's two collector rounds at the SMBASEs given, the AP's ap-parked line."""
    lines = [BEGIN, MACHINE, "@procinit cpu apic=0x00 bsp=0x1 source=bsp",
             f"@procinit smm-self apic=0x00 smm-entry={bsp_smbase:#x} smbase={bsp_smbase:#x} smm-revision=0x20000"]
    for source, smbase in zip(("smi", "smi-again"), ap_rounds):
        lines.append(f"@procinit cpu apic=0x01 bsp=0x0 source={source} smbase={smbase:#x} smm-entry={ap_entry:#x}")
    lines.append(f"@procinit ap-parked apic=0x01 halted={parked[0]} interrupts={parked[1]}")
    if bsp_parked_line:
        lines.append("@procinit ap-parked apic=0x00 halted=yes interrupts=off")
    return SerialReport("\n".join(lines + [END]) + "\n")


def smm_sim(bsp_smbase=PLANNED_BSP, ap_smbase=PLANNED_AP, ap_activity=sim_comparison.PARKED,
            bsp_activity="returned to the foundation", smram="0x1f000000"):
    return {"smm": {"smramBase": smram},
            "processors": [{"apicId": "0x0", "smbase": f"{bsp_smbase:#x}", "activity": bsp_activity},
                           {"apicId": "0x1", "smbase": f"{ap_smbase:#x}", "activity": ap_activity}]}


# (what differs, sim, QEMU report, a phrase the problems must hold; None: they agree)
SMM_TWIN_CASES = [
    ("relocated alike", smm_sim(), smm_report(), None),
    ("never relocated, alike", smm_sim(0x30000, 0x30000), smm_report(0x30000, (0x30000, 0x30000), 0x30000), None),
    ("the BSP's SMBASE", smm_sim(bsp_smbase=0x30000), smm_report(), "APIC ID 0x0 SMBASE"),
    ("an AP's save state in the second round", smm_sim(), smm_report(ap_rounds=(PLANNED_AP, 0x30000)),
     "smi-again at SMBASE 0x1eff8400 with 0x30000"),
    ("where an AP entered", smm_sim(), smm_report(ap_entry=0x30000), "entered the collector's smi at SMBASE 0x30000"),
    ("SMRAM's base", smm_sim(smram="0x1e000000"), smm_report(), "SMRAM base"),
    ("an AP the sim leaves idle", smm_sim(ap_activity="idle"), smm_report(), "sim idle, QEMU parked"),
    ("an AP QEMU finds with interrupts on", smm_sim(), smm_report(parked=("yes", "on")), "interrupts=on"),
    ("a BSP the sim parks", smm_sim(bsp_activity=sim_comparison.PARKED), smm_report(), "the BSP"),
    ("a BSP QEMU finds parked", smm_sim(), smm_report(bsp_parked_line=True), "the BSP"),
]


class SmmTwins(unittest.TestCase):
    def test_smbases_and_parked_aps_are_compared_by_apic_id(self):
        for what, sim, report, phrase in SMM_TWIN_CASES:
            with self.subTest(case=what):
                problems = sim_comparison.compare_smbases(sim, report) + sim_comparison.compare_parked(sim, report)
                if phrase is None:
                    self.assertEqual(problems, [])
                else:
                    self.assertIn(phrase, "\n".join(problems))


class KvmMode(unittest.TestCase):
    """What the harness makes of a host without KVM and of KVM stopping a processor."""

    def test_a_missing_or_unusable_device_is_a_reason_to_skip(self):
        self.assertIn("does not exist", kvm_mode.unavailable_reason("/nonexistent/kvm"))
        with tempfile.NamedTemporaryFile() as f:
            self.assertIn("KVM_GET_API_VERSION", kvm_mode.unavailable_reason(f.name))

    def test_an_emulation_failure_is_named_with_its_instruction(self):
        stderr = ("qemu-system-x86_64: warning: host doesn't support requested feature: CPUID.01H:EDX.vme [bit 1]\n"
                  "KVM internal error. Suberror: 1\nextra data[0]: 0x0000000000000001\n"
                  "extra data[1]: 0x89147e8df26dd90f\nemulation failure\n"
                  "EAX=1e000ecc EBX=1e000ecc ECX=00000100 EDX=00000003\n"
                  "EIP=ffe04921 EFL=00000003 [------C] CPL=0 II=0 A20=1 SMM=0 HLT=0\n")
        reason = qemu_machine.kvm_stop_reason(stderr)
        self.assertIn("emulation failure", reason)
        self.assertIn("EIP=ffe04921", reason)
        self.assertIn("0x89147e8df26dd90f", reason)
        self.assertIsNone(qemu_machine.kvm_stop_reason("qemu-system-x86_64: warning: something else\n"))
