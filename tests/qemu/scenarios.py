"""The machines the real image boots on. One row per scenario; each later
issue adds fields (and rows) here and checks in checks.py."""
import struct
from dataclasses import dataclass, field
from typing import Optional

SETUP_GUID = "EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9"
OCMR_GUID = "C05FBA7D-7A92-49E0-BCEE-233B14DCA803"
S3_RESUME_GUID = "30B98B95-DFA3-4501-A3CE-E38C186384A0"
BOOT_ON_S3_RESUME = 0x11
BSP_SWITCH_ROM = "procinit-qemu-bsp-switch.rom"

# A short Setup (the module reads 0x90D bytes) with marker bytes where no
# setting lives, and a short OCMR variable likewise: every setting reads as
# its zero value, and the markers show where the data went.
SETUP_MARKER = list(b"procinit")
STANDARD_VARIABLES = [
    {"name": "Setup", "guid": SETUP_GUID, "size": "0x200", "patches": {"0x100": SETUP_MARKER}},
    {"name": "VARSTORE_OCMR_SETTINGS_NAME", "guid": OCMR_GUID, "size": "0x40", "patches": {"0x38": [0x5A, 0xA5]}},
]


def bit_width(count):
    """Bits QEMU gives a topology level with count members."""
    return (count - 1).bit_length()


def topology_apic_ids(sockets, cores, threads):
    """APIC IDs as QEMU numbers them: thread, then core, then package bits."""
    core_shift = bit_width(threads)
    package_shift = core_shift + bit_width(cores)
    return [(s << package_shift) | (c << core_shift) | t
            for s in range(sockets) for c in range(cores) for t in range(threads)]


@dataclass
class Scenario:
    name: str
    cpu: str = "SandyBridge"
    signature: Optional[int] = 0x206A1  # CPUID leaf 1 EAX that -cpu gives (None: not known)
    sockets: int = 1
    cores: int = 1
    threads: int = 1
    smp: Optional[str] = None          # the -smp argument when not the topology
    boot_mode: int = 0
    variables: list = field(default_factory=lambda: list(STANDARD_VARIABLES))
    s3_resume: Optional[int] = None    # CpuS3Resume's value; None: no such variable
    # Bad-input runs: the ROM must refuse the machine with this reason.
    rom_refuses: Optional[str] = None
    raw_variable_store: Optional[bytes] = None  # passed as is instead of the variables
    # A test of the ROM itself instead of a boot of the module: "reentry", or
    # one of checks.EXCEPTION_SELF_TESTS.
    self_test: Optional[str] = None
    # On a processor the ROM refuses: the features the refusal must name as missing.
    lacks: tuple = ()
    with_testdev: bool = True
    memory: str = "504M"
    # The sim preset that describes this very machine: the scenario then
    # boots in the sim too, and the two reports are compared.
    sim_preset: Optional[str] = None
    # The local APIC mode the ROM leaves the BSP in before the module runs
    # ("x2apic": as earlier firmware might), through opt/procinit/apic-mode-at-dispatch.
    apic_mode_at_dispatch: Optional[str] = None
    # Or a machine description file of the sim (derived from the options of
    # a machine of one's own).
    sim_machine: Optional[str] = None
    # "multi": every processor on its own host thread, truly at the same time.
    tcg_threads: str = "single"
    # The ROM file in the firmware build: the BSP-switch test ROM's core
    # switches the BSP there and back before it dispatches the module.
    rom: str = "procinit-qemu.rom"
    # Seconds before QEMU is stopped and the scenario fails.
    timeout: float = 30
    # The updates of the ROM's microcode file, as in microcode-updates.json
    # ([]: an empty file); None: the ROM's own. The harness boots a copy of
    # the ROM whose microcode volume holds them (rom_variant.py).
    microcode_updates: Optional[list] = None
    # Whether the ROM's microcode file must hold an update the module's walk
    # reaches for this processor (None: whatever the file holds).
    microcode_expected: Optional[bool] = None
    # The dependency expression of the module's file in a copy of the ROM
    # (rom_variant.py): a list of operations as rom-layout.json has them, or
    # bytes laid down as they are (a damaged one); None: the layout's.
    module_depex: Optional[object] = None
    # The SMRAM base register the ROM programs (None: its default, SMRAM at
    # the top of the RAM below 4 GB, 0x1F000000 with 504M); the MTRR plan
    # covers memory up to SMRAM + 8 MB.
    smram_register: Optional[int] = None
    # CPU_BIST_PPI's pairs (APIC ID, result), passed as fw_cfg
    # opt/procinit/bist; None: the ROM's own (the processor that booted).
    bist_pairs: Optional[list] = None
    # Processors cold-plugged with -device <model>-i386-cpu, one string of
    # properties each ("core-id=1" or "core-id=2,aes=off"): -smp then starts
    # only the first processor, and maxcpus makes room for these.
    cold_plugged: tuple = ()
    # The APIC ID of the processor that must be the BSP when the entry ends
    # (None: the processor that booted, the first of the topology).
    final_bsp_apic: Optional[int] = None
    # QEMU runs without -no-reboot: a platform reset (port 0xCF9) resets the
    # machine, CMOS RAM kept, and the ROM boots again. platform_resets is how
    # many the run must make before its last boot.
    allow_platform_reset: bool = False
    platform_resets: int = 0
    # After the report the ROM hands the machine to Debian's 64-bit kernel
    # (linux_boot.py): the run is on qemu-system-x86_64 and ends with the
    # kernel's panic when the initrd's program is done.
    linux: bool = False
    # "kvm": the processors run on the host's cores (kvm_mode.py), skipped
    # where /dev/kvm cannot be opened.
    accel: str = "tcg"

    @property
    def kvm(self):
        return self.accel == "kvm"

    @property
    def bsp_switch(self):
        return self.rom == BSP_SWITCH_ROM

    @property
    def expected_exit(self):
        """33 for a pass, 35 where the ROM must fail the boot; 0 where the
        kernel ends the run (its panic resets the machine, -no-reboot ends
        QEMU)."""
        if self.linux:
            return 0
        fails = self.rom_refuses or self.self_test not in (None, "reentry", "platform-reset")
        return 35 if fails else 33

    @property
    def smp_argument(self):
        if self.smp:
            return self.smp
        count = self.sockets * self.cores * self.threads
        started = f"{count - len(self.cold_plugged)},maxcpus={count}," if self.cold_plugged else f"{count},"
        return f"{started}sockets={self.sockets},cores={self.cores},threads={self.threads}"

    @property
    def device_arguments(self):
        model = self.cpu.split(",")[0]
        return [a for props in self.cold_plugged for a in ("-device", f"{model}-i386-cpu,{props}")]

    @property
    def cpu_count(self):
        return self.sockets * self.cores * self.threads

    @property
    def apic_ids(self):
        return topology_apic_ids(self.sockets, self.cores, self.threads)

    def setup_byte(self, offset):
        """The byte the scenario's Setup variable stores at offset (0 past
        its end or without one)."""
        setup = next((v for v in self.all_variables if v["name"] == "Setup"), None)
        if setup is None or offset >= int(setup["size"], 0):
            return 0
        for start, values in setup.get("patches", {}).items():
            if int(start, 0) <= offset < int(start, 0) + len(values):
                return values[offset - int(start, 0)]
        return 0

    @property
    def all_variables(self):
        extra = []
        if self.s3_resume is not None:
            extra.append({"name": "CpuS3Resume", "guid": S3_RESUME_GUID, "u32": self.s3_resume})
        return self.variables + extra


SCENARIOS = [
    Scenario("one-processor", sim_preset="sig-206a1-1p2c1t"),
    Scenario("smp-4", cores=4, smp="4", sim_preset="sig-206a1-1p2c1t"),
    Scenario("sockets2-cores2-threads2", sockets=2, cores=2, threads=2, sim_preset="sig-206a1-2p2c2t"),
    # Three cores take two bits of the APIC ID: 0, 1, 2, then 4, 5, 6.
    Scenario("sparse-apic-ids", sockets=2, cores=3),
    # Multi-threaded TCG: every processor on a host thread of its own, so that
    # the wake-up, the numbering and the APs' loops truly run at the same time.
    Scenario("smp-4-parallel", cores=4, smp="4", tcg_threads="multi"),
    Scenario("sockets2-cores2-threads2-parallel", sockets=2, cores=2, threads=2, tcg_threads="multi",
             sim_preset="sig-206a1-2p2c2t"),
    Scenario("smp-16-parallel", sockets=2, cores=8, tcg_threads="multi"),
    # The most processors xAPIC IDs allow: QEMU warns once per processor and
    # feature it lacks, far more than a pipe holds. About 11 s on one core.
    Scenario("smp-255", cores=255, smp="255", timeout=90),
    Scenario("s3-with-resume-data", cores=2, boot_mode=BOOT_ON_S3_RESUME, s3_resume=0x0009F000,
             sim_preset="sig-206a1-1p2c1t"),
    Scenario("s3-without-resume-data", cores=2, boot_mode=BOOT_ON_S3_RESUME, sim_preset="sig-206a1-1p2c1t"),
    # The S3 resume relocates every processor's SMBASE to the module's plan
    # (the BSP at SMRAM - 0x8000, the APs 0x400 apart above it): on the BSP
    # alone, on four cores, and on two packages of two cores of two threads.
    Scenario("s3-relocates-smbase-one-processor", boot_mode=BOOT_ON_S3_RESUME, s3_resume=0x0009F000,
             sim_preset="sig-206a1-1p2c1t"),
    Scenario("s3-relocates-smbase-smp-4", cores=4, smp="4", boot_mode=BOOT_ON_S3_RESUME, s3_resume=0x0009F000,
             sim_preset="sig-206a1-1p2c1t"),
    Scenario("s3-relocates-smbase-sockets2-cores2-threads2", sockets=2, cores=2, threads=2,
             boot_mode=BOOT_ON_S3_RESUME, s3_resume=0x0009F000, sim_preset="sig-206a1-2p2c2t"),
    Scenario("no-variables", variables=[]),
    # Other tops of SMRAM, other MTRR plans: 0x37800000 is a 1-GB cover with
    # two uncacheable carve-outs (128 MB, 8 MB); 0x9F800000 rounds up to 4 GB
    # and is stacked in seven write-back pairs, the flash window in the eighth.
    Scenario("mtrr-cover-and-carve", cores=2, memory="1G", smram_register=0x34000000,
             sim_preset="sig-206a1-1p2c1t"),
    Scenario("mtrr-stacked-every-pair", cores=2, memory="2560M", smram_register=0x9C000000,
             sim_preset="sig-206a1-1p2c1t"),
    # The signature families beyond the default 0x206A0.
    Scenario("family-106a0", cpu="Nehalem", signature=0x106A3, cores=2,
             microcode_expected=True),
    Scenario("family-206c0", cpu="Westmere", signature=0x206C1, cores=2, threads=2,
             microcode_expected=True),
    Scenario("family-206d0", cpu="SandyBridge,model=45,stepping=7", signature=0x206D7, sockets=2, cores=2,
             microcode_expected=True),
    Scenario("family-206e0", cpu="Nehalem,model=46,stepping=6", signature=0x206E6, cores=2,
             microcode_expected=True),
    Scenario("family-206f0", cpu="Westmere,model=47,stepping=2", signature=0x206F2, cores=2,
             microcode_expected=True),
    Scenario("family-306a0", cpu="IvyBridge", signature=0x306A9, cores=2, threads=2,
             microcode_expected=True),
    # A microcode file without any update: the BSP's search reports the
    # missing update once, and no core is sent one.
    Scenario("microcode-file-empty", cores=2, threads=2, microcode_updates=[], microcode_expected=False),
    # No x2APIC and a highest basic CPUID leaf below 0xB (2 and 4): the module
    # must not read the topology leaf nor touch x2APIC mode.
    Scenario("no-leaf-0xb-pentium2", cpu="pentium2", signature=0x652, cores=2),
    Scenario("no-leaf-0xb-qemu32", cpu="qemu32", signature=0x663, sockets=2, cores=2),
    Scenario("no-leaf-0xb-sandybridge-level-7", cpu="SandyBridge,level=7", cores=2, threads=2),
    # Earlier firmware left the BSP in x2APIC mode, every APIC ID below 255.
    # QEMU 7.2's TCG has no x2APIC: it drops "+x2apic" and ignores the mode
    # bit, so that the BSP is in xAPIC mode at dispatch, as the report shows.
    Scenario("x2apic-left-on-by-earlier-firmware", cpu="SandyBridge,+x2apic", cores=2, threads=2,
             apic_mode_at_dispatch="x2apic"),
    # The module's BSP switch on real processors, driven by the test ROM before
    # the dispatch: to the last AP and back, the former BSP woken again each
    # time; the processor that booted comes back through the reset code.
    Scenario("bsp-switch-and-back", cores=4, smp="4", rom=BSP_SWITCH_ROM, timeout=15),
    Scenario("bsp-switch-and-back-parallel", sockets=2, cores=2, threads=2, rom=BSP_SWITCH_ROM,
             tcg_threads="multi", timeout=15),
    Scenario("bsp-switch-and-back-sparse-apic-ids", sockets=2, cores=3, rom=BSP_SWITCH_ROM, timeout=15),
    # The platform's self-test list: a failure for APIC ID 3 and one for an
    # APIC ID no processor has (skipped), listed before a pass for APIC ID 1:
    # one report, for APIC ID 3, with its CPU_BIST_STATUS_DATA. On the family
    # 0x106A0 a result of 4 counts as a pass: no report, the record holds 0.
    Scenario("bist-failure-and-unknown-apic-id", cores=4, smp="4",
             bist_pairs=[(0x03, 0x00000040), (0x7E, 0x0000DEAD), (0x01, 0x00000000)]),
    Scenario("bist-4-passes-on-family-106a0", cpu="Nehalem", signature=0x106A3, cores=2,
             bist_pairs=[(0x01, 0x00000004), (0x00, 0x00000004)]),
    # Processors cold-plugged with -device: the one QEMU starts (APIC ID 0)
    # boots. With one of them lacking AES (CPUID 1 ECX bit 25) it has the
    # fewest features and becomes the BSP through the module's switch; with
    # all alike the BSP stays where it booted.
    Scenario("bsp-moves-to-the-least-featured", cores=4,
             cold_plugged=("socket-id=0,core-id=1,thread-id=0", "socket-id=0,core-id=2,thread-id=0,aes=off",
                           "socket-id=0,core-id=3,thread-id=0"), final_bsp_apic=0x02),
    Scenario("bsp-stays-with-identical-processors", cores=4,
             cold_plugged=("socket-id=0,core-id=1,thread-id=0", "socket-id=0,core-id=2,thread-id=0",
                           "socket-id=0,core-id=3,thread-id=0")),
    # A flex ratio (Setup 0x40) may only lower the maximum non-turbo ratio,
    # MSR 0xCE bits 15:8, which QEMU reads as 0: the ratio is refused, the
    # module writes no flex ratio and makes no reset (QEMU may reset here),
    # the reset marker in CMOS stays as it was.
    Scenario("flex-ratio-above-the-maximum", cores=2, variables=[
        {**STANDARD_VARIABLES[0], "patches": {**STANDARD_VARIABLES[0]["patches"], "0x40": [0x10]}},
        STANDARD_VARIABLES[1]], allow_platform_reset=True, sim_preset="sig-206a1-1p2c1t"),
    # The ROM across a platform reset: it resets through port 0xCF9 before
    # the module on its first boot, QEMU resets the machine, and the second
    # boot counts 2 in CMOS and boots the module as any boot does.
    Scenario("rom-boots-again-after-platform-reset", cores=2, self_test="platform-reset",
             allow_platform_reset=True, platform_resets=1),
    # The processor that booted, sent an INIT, must come back through the
    # reset code to the start-up vector (QEMU restarts it at the reset vector):
    # what a BSP switch needs when the former BSP is woken again.
    Scenario("rom-reentry-after-init", cores=2, self_test="reentry"),
    # The ROM's exception path: reported, and the boot fails with 35, even when
    # the report faults in turn or the processor cannot deliver the exception.
    Scenario("rom-exception", self_test="exception", timeout=10),
    Scenario("rom-exception-while-reporting-one", self_test="nested-exception", timeout=10),
    Scenario("rom-double-fault", self_test="double-fault", timeout=10),
    Scenario("rom-exception-on-an-ap", cores=2, self_test="ap-exception", timeout=10),
    # The ROM's own verdict: what it undoes after the module must fail the boot.
    Scenario("rom-verdict-notices-spoiled-state", cores=2, self_test="spoil-after-module"),
    # Processors the i686 image cannot run on: refused before any compiled code.
    Scenario("refuses-pentium", cpu="pentium", signature=None, rom_refuses="unsupported-processor",
             lacks=("cmov",), timeout=10),
    Scenario("refuses-486", cpu="486", signature=None, rom_refuses="unsupported-processor",
             lacks=("msr", "apic", "cmov", "mmx"), timeout=10),
    Scenario("refuses-featureless-processor", cpu="base", signature=None, rom_refuses="unsupported-processor",
             lacks=("fpu", "msr", "apic", "cmov", "mmx"), timeout=10),
    # Bad input: the ROM says clearly what is wrong and fails, it never boots on.
    Scenario("refuses-damaged-variable-store", raw_variable_store=b"PIVS" + struct.pack("<III", 56, 1, 0) + b"\x01" * 40,
             rom_refuses="variable-store-malformed"),
    Scenario("refuses-machine-without-smram-register", with_testdev=False,
             rom_refuses="no-device-at-00:05.0(add:-device_pci-testdev,addr=05.0)"),
    # Below 56 MB not even the lowest SMRAM the register reaches (48 MB) fits.
    Scenario("refuses-too-little-memory", memory="48M", rom_refuses="smram-outside-ram"),
    # The module's file with another dependency expression: one that names a
    # PPI nobody installs never holds, one whose AND lacks an operand is
    # malformed; either way the module is never dispatched.
    Scenario("refuses-module-whose-dependency-never-holds",
             module_depex=["PUSH F894643D-C449-42D1-8EA8-85BDD8C65BDE", "PUSH 0BAD0BAD-D0D0-4E4E-9A9A-0123456789AB",
                           "AND", "END"], rom_refuses="module-dependency-never-satisfied"),
    Scenario("refuses-module-with-damaged-dependency-expression",
             module_depex=bytes.fromhex("02" "3d6494f849c4d1428ea885bdd8c65bde" "03" "08"),
             rom_refuses="module-dependency-expression-malformed"),
]

# Debian's own kernel judges what the boot left: every processor brought
# up, the MTRRs consistent and the plan's, no complaint about the local
# APICs. 2x2x2 has second SMT threads, which keep the flash window (QEMU
# keeps MTRRs per thread); the kernel's INIT clears every AP's MTRRs on
# QEMU anyway, and it copies the BSP's, a first thread's (linux_boot.py).
LINUX_SCENARIOS = [
    Scenario("linux-one-processor", linux=True, timeout=60),
    Scenario("linux-smp-4", cores=4, smp="4", linux=True, timeout=60),
    Scenario("linux-smp-16", sockets=2, cores=8, linux=True, timeout=90),
    Scenario("linux-smp-64", sockets=2, cores=32, linux=True, timeout=180),
    Scenario("linux-sockets2-cores2-threads2", sockets=2, cores=2, threads=2, linux=True, timeout=60),
    # 3 GB: q35 keeps 2 GB below 4 GB, SMRAM ends 8 MB short of its top (the
    # register's steps), and 1 GB lies above 4 GB, which the plan leaves
    # uncacheable: both reserved in the map, none of it trimmed by the kernel.
    Scenario("linux-ram-above-4-gb", sockets=2, cores=3, threads=2, memory="3G", linux=True, timeout=90),
]
SCENARIOS += LINUX_SCENARIOS

# The real image on the host's own cores (kvm_mode.py): in CI a sample; the
# stress run (scripts/kvm-stress) boots random topologies by the hundred.
KVM_SCENARIOS = [
    Scenario("kvm-one-processor", accel="kvm", timeout=60),
    Scenario("kvm-smp-2", cores=2, smp="2", accel="kvm", timeout=60),
    Scenario("kvm-smp-4", cores=4, smp="4", accel="kvm", timeout=60),
    Scenario("kvm-sockets2-cores2-threads2", sockets=2, cores=2, threads=2, accel="kvm", timeout=90),
    Scenario("kvm-linux-smp-4", cores=4, smp="4", linux=True, accel="kvm", timeout=240),
]
# On a host that emulates every instruction (docs/qemu.md, "Under KVM") the
# kernel does not get through its decompressor in minutes: opt-in.
KVM_OPT_IN = [s for s in KVM_SCENARIOS if s.linux]
SCENARIOS += [s for s in KVM_SCENARIOS if not s.linux]

# Boots too long for every run; run-all boots them when named with --only.
OPT_IN_SCENARIOS = [] + KVM_OPT_IN
