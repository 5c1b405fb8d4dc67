"""Reads the boot core's serial report: lines "@procinit <kind> key=value ...".
Anything else on the serial port (notes starting with '#', QEMU noise) is
kept as text but not interpreted."""


class Record:
    def __init__(self, kind, fields):
        self.kind = kind
        self.fields = fields

    def __getitem__(self, key):
        return self.fields[key]

    def get(self, key, default=None):
        return self.fields.get(key, default)

    def num(self, key):
        return int(self.fields[key], 16)

    def __repr__(self):
        return f"{self.kind} " + " ".join(f"{k}={v}" for k, v in self.fields.items())


class SerialReport:
    def __init__(self, text):
        self.text = text
        self.records = []
        for line in text.splitlines():
            line = line.strip()
            if not line.startswith("@procinit "):
                continue
            parts = line.split()
            fields = {}
            for part in parts[2:] if len(parts) > 1 else []:
                key, sep, value = part.partition("=")
                if sep:
                    fields[key] = value
            self.records.append(Record(parts[1] if len(parts) > 1 else "", fields))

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
        return self.first("machine")

    def status_codes(self):
        """(type, value, instance) in the order they were reported."""
        return [(r.num("type"), r.num("value"), r.num("instance")) for r in self.all("status")]

    def calls(self, service):
        return [r for r in self.all("call") if r.get("service") == service]

    def hobs(self):
        """(address, type, bytes) for every HOB, hand-off HOB first."""
        return [(r.num("address"), r.num("type"), bytes.fromhex(r["bytes"])) for r in self.all("hob")]

    def cpus(self):
        return self.all("cpu")

    def memory_regions(self):
        return [(r.num("address"), bytes.fromhex(r["before"]), bytes.fromhex(r["after"])) for r in self.all("memory")]
