"""A machine of one's own for run-all: the scenario that --smp, --cpu and
--memory describe, in QEMU's own syntax, and its sim twin where the sim has
a description of that CPU model as QEMU emulates it."""
import copy
import json
import os

import cpu_model
import linux_boot
import memory_layout
from scenarios import Scenario

PRESETS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "profiles", "presets")
# CPU models whose processors, as QEMU's TCG emulates them, a preset of the
# sim describes (checked against QEMU by every comparison): the model, its
# CPUID leaf 1 EAX, and the preset whose processor description is used.
SIM_KNOWN_MODELS = {"SandyBridge": (0x206A1, "sig-206a1-2p2c2t")}
# Signatures of the other models the scenarios use, so that the BSP's is checked.
SIGNATURES = {"Nehalem": 0x106A3, "Westmere": 0x206C1, "IvyBridge": 0x306A9}
SMP_KEYS = ("cpus", "sockets", "dies", "cores", "threads", "maxcpus")


class OptionError(ValueError):
    pass


def parse_smp(text):
    """(sockets, cores, threads) of an -smp argument, filled in as QEMU 7.2
    does for q35 (cores before sockets; threads last)."""
    given = {}
    for n, part in enumerate(text.split(",")):
        key, sep, value = part.partition("=")
        if not sep and n == 0:
            key, value = "cpus", key
        if key not in SMP_KEYS:
            raise OptionError(f"--smp: unknown part '{part}' (QEMU's syntax: N,sockets=S,cores=C,threads=T)")
        try:
            given[key] = int(value, 0)
        except ValueError:
            raise OptionError(f"--smp: {key}={value} is not a number") from None
    cpus, maxcpus = given.get("cpus", 0), given.get("maxcpus", 0)
    sockets, cores, threads = given.get("sockets", 0), given.get("cores", 0), given.get("threads", 0)
    if given.get("dies", 1) != 1:
        raise OptionError("--smp: dies are not supported by the harness")
    if cpus == 0 and maxcpus == 0:
        sockets, cores, threads = sockets or 1, cores or 1, threads or 1
    else:
        maxcpus = maxcpus or cpus
        if cores == 0:
            sockets, threads = sockets or 1, threads or 1
            cores = maxcpus // (sockets * threads)
        elif sockets == 0:
            threads = threads or 1
            sockets = maxcpus // (cores * threads)
        if threads == 0:
            threads = maxcpus // (sockets * cores)
    total = sockets * cores * threads
    if min(sockets, cores, threads) < 1 or (maxcpus and total != maxcpus) or (cpus and cpus != total):
        raise OptionError(f"--smp {text}: {sockets} sockets x {cores} cores x {threads} threads do not make "
                          f"{cpus or maxcpus} processors (the harness boots every processor of the topology)")
    return sockets, cores, threads


def scenario_from_options(smp, cpu, memory, tcg_threads, linux=False, accel="tcg"):
    """The scenario of the options; with linux the boot is handed to the
    kernel, as in the Linux scenarios; accel "kvm" runs it under KVM."""
    sockets, cores, threads = parse_smp(smp)
    signature = SIM_KNOWN_MODELS.get(cpu, (SIGNATURES.get(cpu), None))[0]
    parts = (f"{sockets}s{cores}c{threads}t", cpu.replace(",", "_"), memory, "linux" if linux else "",
             "kvm" if accel == "kvm" else "")
    name = "custom-" + "-".join(p for p in parts if p)
    count = sockets * cores * threads
    if accel == "kvm":
        # Under KVM on a host that emulates the code (no hardware
        # virtualization) a processor takes far longer than under TCG (84 s
        # at 64 processors on a quiet host, twice that at a load of 90).
        timeout = max(240, count * 8)
    else:
        timeout = max(60, 20 + count * 2.5) if linux else max(30, count * 0.3)
    scenario = Scenario(name, cpu=cpu, signature=signature, sockets=sockets, cores=cores, threads=threads,
                        smp=smp, memory=memory, tcg_threads=tcg_threads, linux=linux, timeout=timeout, accel=accel)
    return scenario


def fit_for_linux(scenario):
    """Gives a hand-off scenario the -cpu its kernel can run on under TCG
    (cpu_model.py); the note that says what changed, or None."""
    scenario.cpu, note = cpu_model.linux_cpu(linux_boot.QEMU_X86_64, scenario.cpu)
    return note


CPUID1_EDX_HTT = 1 << 28


def in_topology(machine, sockets, cores, threads):
    """The machine description with its processors in another topology, the
    first the BSP, as QEMU boots it. CPUID leaf 1 EDX bit 28 follows the
    package: set where it holds more than one logical processor, clear on a
    package of one (QEMU answers so, as a processor of one logical processor
    does)."""
    machine = copy.deepcopy(machine)
    machine["topology"] = {"packages": sockets, "coresPerPackage": cores, "threadsPerCore": threads, "bsp": 0}
    for entry in machine.get("cpuid", []):
        if int(str(entry["leaf"]), 0) == 1 and "edx" in entry:
            edx = int(entry["edx"], 0) & ~CPUID1_EDX_HTT
            entry["edx"] = f"{edx | (CPUID1_EDX_HTT if cores * threads > 1 else 0):#010x}"
    return machine


def sim_twin(scenario, workdir):
    """(path of the machine description, None) or (None, why there is no twin)."""
    known = SIM_KNOWN_MODELS.get(scenario.cpu)
    if known is None:
        return None, (f"the sim has no description of -cpu {scenario.cpu} as QEMU emulates it "
                      f"(known: {', '.join(sorted(SIM_KNOWN_MODELS))}); booted without the sim twin")
    with open(os.path.join(PRESETS, known[1] + ".json")) as f:
        machine = json.load(f)
    machine = in_topology(machine, scenario.sockets, scenario.cores, scenario.threads)
    machine["name"] = scenario.name
    machine["description"] = (f"Derived by run-all from -cpu {scenario.cpu} -smp {scenario.smp_argument}: "
                              f"the processors of {known[1]} in this topology.")
    machine.pop("bootMode", None)
    machine["variables"].pop("CpuS3Resume", None)
    # The ROM puts SMRAM at the top of the RAM below 4 GB; the sim's machine
    # has no RAM size, only the register.
    register = memory_layout.default_smram_register(memory_layout.q35_ram(scenario.memory)[0])
    if register is not None:
        machine["smramBaseRegister"] = f"{register:#x}"
    os.makedirs(workdir, exist_ok=True)
    path = os.path.join(workdir, "sim-machine.json")
    with open(path, "w") as f:
        json.dump(machine, f, indent=2)
    return path, None
