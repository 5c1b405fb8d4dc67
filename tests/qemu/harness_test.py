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
import custom_machine  # noqa: E402
import qemu_machine  # noqa: E402
import scenario_run  # noqa: E402
from scenarios import Scenario  # noqa: E402
from serial_report import SerialReport  # noqa: E402

BEGIN = "@procinit begin version=0x00000001"
MACHINE = ("@procinit machine cpus=0x00000001 ram=0x000000001f800000 boot-mode=0x00000000 "
           "smram-register=0x1c000000 smram-base=0x1f000000 bsp-apic=0x00 bsp-bist=0x00000000")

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


if __name__ == "__main__":
    unittest.main()
