"""A CPU model as QEMU itself defines it (QMP's query-cpu-model-expansion),
and what the Linux hand-off does with a model whose kernel QEMU 7.2's TCG
cannot run.

QEMU 7.2's TCG does not get past the kernel's write of CR4 that turns on
OSXSAVE on a processor with XSAVE but without XSAVEOPT (CPUID 1 ECX bit 26
without CPUID 0xD.1 EAX bit 0: Opteron_G4, Opteron_G5, SandyBridge,-xsaveopt;
with one processor too): the processor stays on that instruction with
interrupts off, no exception taken. Such a model's hand-off boots with
-xsave, which the ROM and the module do not use, and says so."""
import json
import subprocess


def split_cpu(cpu):
    """(model name, {property: value}) of a -cpu argument."""
    name, *parts = cpu.split(",")
    props = {}
    for part in parts:
        if part[:1] in "+-":
            props[part[1:]] = part[0] == "+"
            continue
        key, _, value = part.partition("=")
        lowered = value.lower()
        props[key] = lowered in ("on", "true", "yes") if lowered in ("on", "off", "true", "false", "yes", "no") \
            else int(value, 0) if value[:1].isdigit() else value
    return name, props


def model_properties(qemu, cpu):
    """{property: value} of the model with the -cpu argument's changes, as
    QEMU expands it under TCG."""
    name, props = split_cpu(cpu)
    commands = [{"execute": "qmp_capabilities"},
                {"execute": "query-cpu-model-expansion",
                 "arguments": {"type": "full", "model": {"name": name, "props": props}}},
                {"execute": "quit"}]
    done = subprocess.run([qemu, "-machine", "none", "-accel", "tcg", "-nodefaults", "-display", "none",
                           "-qmp", "stdio"], input="".join(json.dumps(c) + "\n" for c in commands),
                          capture_output=True, text=True, timeout=30)
    for line in done.stdout.splitlines():
        reply = json.loads(line)
        if isinstance(reply.get("return"), dict) and "model" in reply["return"]:
            return reply["return"]["model"]["props"]
        if "error" in reply:
            raise ValueError(f"QEMU does not know -cpu {cpu}: {reply['error'].get('desc')}")
    raise ValueError(f"QEMU did not expand -cpu {cpu}: {done.stderr.strip()[-300:]}")


def tcg_stops_linux(props):
    """Whether the model has XSAVE without XSAVEOPT (see above)."""
    return bool(props.get("xsave")) and not props.get("xsaveopt")


def linux_cpu(qemu, cpu):
    """(the -cpu argument the hand-off boots with, a note or None)."""
    if not tcg_stops_linux(model_properties(qemu, cpu)):
        return cpu, None
    return f"{cpu},-xsave", (f"-cpu {cpu} has XSAVE without XSAVEOPT, where QEMU 7.2's TCG stops the kernel on "
                             f"its write of CR4.OSXSAVE: booted with -cpu {cpu},-xsave")
