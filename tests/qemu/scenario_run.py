"""One scenario from start to verdict: its fw_cfg settings, the QEMU boot,
the checks over the serial report, and the comparison with the sim twin.
Whatever goes wrong in a check or in the comparison is a problem of that
scenario; it never stops the run of the others."""
import json
import os
import struct

import checks
import custom_machine
import fv_builder
import kvm_mode
import linux_boot
import linux_initrd
import qemu_machine
import rom_variant
import scenarios
import sim_comparison
from serial_report import MalformedReport, SerialReport, split_boots

PRESETS = sim_comparison.PRESETS


def fw_cfg_for(scenario, workdir):
    os.makedirs(workdir, exist_ok=True)
    store = os.path.join(workdir, "variables.bin")
    with open(store, "wb") as f:
        f.write(scenario.raw_variable_store if scenario.raw_variable_store is not None
                else fv_builder.variable_store(scenario.all_variables))
    settings = {"opt/procinit/variables": ("file", store),
                "opt/procinit/boot-mode": ("string", f"{scenario.boot_mode:#x}")}
    if scenario.self_test:
        settings["opt/procinit/self-test"] = ("string", scenario.self_test)
    if scenario.smram_register is not None:
        settings["opt/procinit/smram-register"] = ("string", f"{scenario.smram_register:#x}")
    if scenario.bist_pairs is not None:
        bist = os.path.join(workdir, "bist.bin")
        with open(bist, "wb") as f:
            f.write(struct.pack("<I", len(scenario.bist_pairs)))
            for apic, value in scenario.bist_pairs:
                f.write(struct.pack("<II", apic, value))
        settings["opt/procinit/bist"] = ("file", bist)
    if scenario.apic_mode_at_dispatch:
        settings["opt/procinit/apic-mode-at-dispatch"] = ("string", scenario.apic_mode_at_dispatch)
    if scenario.kvm:
        settings.update(kvm_mode.FW_CFG)
    return settings


def guarded(name, part, *args):
    """The problems part(*args) finds; an exception in it is one problem of the
    scenario (a damaged report, a fault in the harness), not the end of the run."""
    try:
        return [f"{name}: {problem}" for problem in part(*args)]
    except MalformedReport as e:
        return [f"{name}: malformed report: {e}"]
    except Exception as e:  # noqa: BLE001 - whatever goes wrong is reported with the scenario
        return [f"{name}: raised {type(e).__name__}: {e}"]


def checks_for(scenario):
    if scenario.self_test == "reentry":
        return [checks.report_well_formed, checks.reentry_self_test_passed]
    if scenario.self_test == "platform-reset":
        return checks.CHECKS
    if scenario.self_test == "spoil-after-module":
        return [checks.report_well_formed, checks.spoiled_result_failed]
    if scenario.self_test:
        return [checks.report_well_formed, checks.exception_self_test_reported]
    if scenario.rom_refuses:
        return [checks.report_well_formed, checks.rom_refused]
    if scenario.bsp_switch:
        return checks.CHECKS + [checks.bsp_switched_and_back]
    return checks.CHECKS


def run_scenario(scenario, rom_dir, workdir, sim_binary):
    """Boots the scenario on QEMU and checks it: (problems, the run's result).
    rom_dir holds the ROMs (the firmware build directory). A machine the ROM
    refuses by design where the scenario expects none has no problems but
    the result's `refused`, the ROM's reason: neither passed nor failed."""
    rom = os.path.join(rom_dir, scenario.rom)
    if not os.path.isfile(rom):
        return [f"{rom} not found: build the firmware flavour"], None
    if scenario.microcode_updates is not None:
        os.makedirs(workdir, exist_ok=True)
        rom = rom_variant.with_microcode_updates(rom, scenario.microcode_updates, os.path.join(workdir, scenario.rom))
    if scenario.module_depex is not None:
        os.makedirs(workdir, exist_ok=True)
        rom = rom_variant.with_module_depex(rom, scenario.module_depex, os.path.join(workdir, scenario.rom))
    extra, qemu = list(scenario.device_arguments), None
    if scenario.linux:
        kernel = linux_boot.kernel_image()
        if kernel is None:
            return [f"no kernel {linux_boot.KERNEL_GLOB}: install linux-image-cloud-amd64 (scripts/ensure-deps)"], None
        try:
            initrd = linux_initrd.build(workdir)
        except Exception as e:  # noqa: BLE001 - a harness fault is the scenario's problem
            return [f"the initrd could not be built: {e} {getattr(e, 'stderr', '')}"], None
        extra += ["-kernel", kernel, "-initrd", initrd, "-append", linux_boot.COMMAND_LINE]
        qemu = linux_boot.QEMU_X86_64
    if scenario.kvm:
        qemu = kvm_mode.QEMU_X86_64
    result = qemu_machine.run(rom, workdir, scenario.cpu, scenario.smp_argument, memory=scenario.memory,
                              fw_cfg=fw_cfg_for(scenario, workdir), timeout=scenario.timeout,
                              with_testdev=scenario.with_testdev, tcg_threads=scenario.tcg_threads,
                              extra=extra, allow_reset=scenario.allow_platform_reset, qemu=qemu,
                              accel=scenario.accel)
    *earlier, last = split_boots(result.serial)
    report = SerialReport(last, [SerialReport(text) for text in earlier])
    result.refused = None
    if not scenario.rom_refuses and not result.timed_out and result.exit_status == qemu_machine.EXIT_FAIL:
        result.refused = checks.machine_refused(report)
        if result.refused:
            return [], result
    want_exit = scenario.expected_exit
    problems = []
    if result.timed_out or result.exit_status != want_exit:
        problems.append(f"{result.describe_exit()}, expected exit status {want_exit}")
    problems += report_problems(scenario, report, sim_binary, workdir)
    if scenario.linux:
        log = linux_boot.kernel_log(result.serial)
        for check in linux_boot.CHECKS:
            problems += guarded(check.__name__, check, scenario, report, log)
    return problems, result


def scenario_topology(scenario):
    return {"packages": scenario.sockets, "coresPerPackage": scenario.cores, "threadsPerCore": scenario.threads}


def topology_differs(machine, scenario):
    """Whether the scenario's processors are not the description's: its
    processors are the same, in another topology."""
    with open(machine) as f:
        topology = json.load(f)["topology"]
    return any(topology[k] != v for k, v in scenario_topology(scenario).items())


def twin_description(machine, scenario, workdir):
    """The sim twin's machine description with what the scenario changes
    (the sim's machine has no RAM size to change): the scenario's topology
    (the BSP the first processor, as QEMU boots it), booted normally unless
    the scenario boots on S3 (then with the scenario's CpuS3Resume), the
    SMRAM base register, and the scenario's own variables (in the sim's
    form)."""
    with open(machine) as f:
        description = json.load(f)
    description["name"] = scenario.name
    if topology_differs(machine, scenario):
        description = custom_machine.in_topology(description, scenario.sockets, scenario.cores, scenario.threads)
        description["description"] = (f"Derived by the harness for {scenario.name}: the processors of "
                                      f"{os.path.basename(machine)}, {scenario.sockets} package(s) x "
                                      f"{scenario.cores} core(s) x {scenario.threads} thread(s).")
    if scenario.boot_mode == 0:
        description.pop("bootMode", None)
    else:
        description["bootMode"] = "s3"
    if scenario.s3_resume is None:
        description.get("variables", {}).pop("CpuS3Resume", None)
    else:
        description.setdefault("variables", {})["CpuS3Resume"] = f"{scenario.s3_resume:#010x}"
    if scenario.smram_register is not None:
        description["smramBaseRegister"] = f"{scenario.smram_register:#x}"
    if scenario.variables != scenarios.STANDARD_VARIABLES:
        kept = {k: v for k, v in description.get("variables", {}).items() if k == "CpuS3Resume"}
        description["variables"] = {
            **{v["name"]: {"size": v["size"], "patches": {o: bytes(b).hex() for o, b in v.get("patches", {}).items()}}
               for v in scenario.variables}, **kept}
    os.makedirs(workdir, exist_ok=True)
    path = os.path.join(workdir, "sim-machine.json")
    with open(path, "w") as f:
        json.dump(description, f, indent=2)
    return path


def report_problems(scenario, report, sim_binary, workdir):
    """What the scenario's checks, and its comparison with the sim twin, find
    wrong in a serial report."""
    if report.first("begin") is None:
        return ["the ROM wrote no report (did it start at all?)"]
    problems = []
    for check in checks_for(scenario):
        problems += guarded(check.__name__, check, scenario, report)
    machine = scenario.sim_machine or (os.path.join(PRESETS, scenario.sim_preset + ".json")
                                       if scenario.sim_preset else None)
    if machine and (scenario.smram_register is not None or scenario.variables != scenarios.STANDARD_VARIABLES
                    or scenario.boot_mode != 0 or topology_differs(machine, scenario)):
        machine = twin_description(machine, scenario, workdir)
    if machine and not scenario.rom_refuses and not scenario.self_test:
        problems += guarded("sim comparison", sim_comparison.compare, sim_binary, machine, report, workdir)
    return problems


