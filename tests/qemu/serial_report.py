"""Reads the boot core's serial report: lines "@procinit <kind> key=value ...".
Anything else on the serial port (notes starting with '#', QEMU noise) is
kept as text but not interpreted.

A report can be cut short or damaged (a ROM that stopped half-way through a
line, a line of the wrong shape). Reading a field a line lacks, or a number
that is not one, raises MalformedReport, which the harness turns into a
failed scenario; `malformed()` lists every such line up front."""


class MalformedReport(Exception):
    pass


BEGIN_LINE = "@procinit begin"

# The "cpu" lines that hold each processor's state at the end of the boot:
# the BSP's own, and each AP's from the SMI collection or, on a machine
# without SMM, from its park (the "smi-again" round only repeats "smi").
FINAL_SOURCES = ("bsp", "smi", "park")


def split_boots(text):
    """The serial output of one QEMU run, one text per boot: a platform reset
    starts the ROM again, and its report again with a begin line. Output
    before the first begin line belongs to the first boot."""
    boots = [[]]
    for line in text.splitlines(keepends=True):
        if line.strip().startswith(BEGIN_LINE) and any(l.strip().startswith(BEGIN_LINE) for l in boots[-1]):
            boots.append([])
        boots[-1].append(line)
    return ["".join(lines) for lines in boots]


# The fields every line of a kind carries (docs/qemu.md, "The serial report").
REQUIRED_FIELDS = {
    "begin": ("version",),
    "boot": ("count", "cmos.0x51", "cmos.0x54", "cmos.0x55"),
    "cmos-after-module": ("cmos.0x51", "cmos.0x54", "cmos.0x55"),
    "machine": ("cpus", "ram", "ram-below-4g", "boot-mode", "smram-register", "smram-base", "bsp-apic", "bsp-bist"),
    "variables": ("source", "length", "error"),
    "depex": ("file", "result", "expression"),
    "dispatch": ("file",),
    "status": ("seq", "type", "value", "instance", "caller", "data"),
    "call": ("service",),
    "return": ("file", "status"),
    "notify": ("guid", "callback"),
    "notify-return": ("guid", "status"),
    "stall": ("calls", "microseconds"),
    "ppi": ("index", "guid", "flags", "interface"),
    "hob": ("index", "address", "type", "length", "bytes"),
    "memory": ("address", "length", "before", "after"),
    "cpu": ("apic", "bsp", "source", "cpuid1.eax", "cr0", "cr4", "eflags"),
    "acpi-processors": ("count", "apic-ids"),
    "smi-timeout": ("round", "apic"),
    "exception": ("vector", "error", "eip", "cs", "eflags"),
    "failure": ("reason",),
    "check-failed": ("what", "value", "expected"),
    "unsupported-processor": ("has-cpuid", "cpuid1.edx", "fpu", "msr", "apic", "cmov", "mmx"),
    "end": ("result", "reason"),
    "bsp-switch": ("check",),
    "seeded": ("apic",),
    "bsp-role": ("booted-on", "runs-on", "bsp-flag-writable"),
    "private-ppi": ("status",),
    "ap-stack": ("cpu", "top", "deepest"),
    "ap-stack-deepest": ("stacks", "bytes", "page"),
    "platform": ("smm", "msr-faults"),
    "module-time": ("tsc-per-ms", "microseconds", "report-microseconds", "stall-microseconds"),
    "msr-completed": ("msr", "reads", "writes", "present"),
    "parked-lines": ("aps", "written"),
    "e820": ("index", "base", "length", "type"),
    "linux": ("protocol", "setup-size", "kernel-size", "entry", "boot-params", "cmdline-length", "initrd",
              "initrd-size", "acpi-base", "acpi-size", "acpi-files", "rsdp"),
}
HEX_FIELDS = {"version", "cpus", "ram", "ram-below-4g", "boot-mode", "smram-register", "smram-base", "bsp-apic", "bsp-bist", "seq",
              "type", "value", "instance", "status", "calls", "microseconds", "index", "address", "length", "apic",
              "bsp", "cpuid1.eax", "cr0", "cr4", "eflags", "count", "vector", "error", "eip", "cs"}
BYTE_FIELDS = {"bytes", "before", "after", "apic-ids", "expression"}
# Fields that are numbers on most lines and text on these.
TEXT_FIELDS = {"bsp-switch": {"result"}, "variables": {"error"}, "dispatch": {"error"}, "depex": {"result", "problem"}, "volume": {"error"}, "unsupported-processor": {"apic"}}


class Record:
    def __init__(self, kind, fields, line):
        self.kind = kind
        self.fields = fields
        self.line = line

    def __getitem__(self, key):
        try:
            return self.fields[key]
        except KeyError:
            raise MalformedReport(f"the '{self.kind}' line has no field '{key}': {self.line[:160]}") from None

    def get(self, key, default=None):
        return self.fields.get(key, default)

    def num(self, key):
        text = self[key]
        try:
            return int(text, 16)
        except ValueError:
            raise MalformedReport(f"the '{self.kind}' line's {key}={text[:40]} is not a number") from None

    def problems(self):
        """Why this line is not of its kind's shape (empty: it is)."""
        out = []
        for key in REQUIRED_FIELDS.get(self.kind, ()):
            if key not in self.fields:
                out.append(f"the '{self.kind}' line has no field '{key}': {self.line[:160]}")
        for key, value in self.fields.items():
            if key in TEXT_FIELDS.get(self.kind, ()):
                continue
            try:
                if key in HEX_FIELDS or key.startswith(("msr.", "lapic.", "cpuid")) or value.startswith("0x"):
                    int(value, 16)
                elif key in BYTE_FIELDS and value != "-":
                    bytes.fromhex(value)
            except ValueError:
                out.append(f"the '{self.kind}' line's {key}={value[:40]} does not parse")
        return out

    def __repr__(self):
        return f"{self.kind} " + " ".join(f"{k}={v}" for k, v in self.fields.items())


class SerialReport:
    def __init__(self, text, earlier_boots=()):
        self.text = text
        # The reports of the boots a platform reset ended, in order (each a
        # SerialReport); this one is the last boot's.
        self.earlier_boots = list(earlier_boots)
        self.records = []
        for line in text.splitlines():
            line = line.strip()
            if not line.startswith("@procinit"):
                continue
            parts = line.split()
            fields = {}
            for part in parts[2:]:
                key, sep, value = part.partition("=")
                if sep:
                    fields[key] = value
            self.records.append(Record(parts[1] if len(parts) > 1 else "", fields, line))

    def malformed(self):
        """Every damaged line, and a report that does not end with its end line."""
        problems = []
        for record in self.records:
            problems += record.problems()
        ends = self.all("end")
        if len(ends) > 1:
            problems.append(f"{len(ends)} end lines")
        elif ends and self.records[-1] is not ends[0]:
            problems.append(f"lines after the end line: {self.records[-1].line[:160]}")
        return problems

    def all(self, kind):
        return [r for r in self.records if r.kind == kind]

    def first(self, kind):
        found = self.all(kind)
        return found[0] if found else None

    def index(self, record):
        return self.records.index(record)

    # The parts most checks look at.
    @property
    def end(self):
        return self.first("end")

    @property
    def machine(self):
        machine = self.first("machine")
        if machine is None:
            raise MalformedReport("the report has no machine line")
        return machine

    def status_codes(self):
        """(type, value, instance) in the order they were reported."""
        return [(r.num("type"), r.num("value"), r.num("instance")) for r in self.all("status")]

    def calls(self, service):
        """The module's calls of a service: those after its dispatch (the
        BSP-switch test ROM makes calls of its own before)."""
        dispatch = self.first("dispatch")
        start = self.index(dispatch) if dispatch else 0
        return [r for r in self.records[start:] if r.kind == "call" and r.get("service") == service]

    def hobs(self):
        """(address, type, bytes) for every HOB, hand-off HOB first."""
        return [(r.num("address"), r.num("type"), bytes.fromhex(r["bytes"])) for r in self.all("hob")]

    def cpus(self):
        return self.all("cpu")

    def memory_regions(self):
        return [(r.num("address"), bytes.fromhex(r["before"]), bytes.fromhex(r["after"])) for r in self.all("memory")]
