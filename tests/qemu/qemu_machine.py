"""Runs one boot of the ROM in QEMU and collects what it said.

The machine is q35 with SMM, the device at 00:05.0 that carries the SMRAM
base register, and the exit device: the ROM leaves with 33 (pass) or 35
(fail). A run that does not end within its time limit is stopped, and the
processors' registers are read over QMP first, as the diagnosis.

QEMU's standard error goes to a file in the run's directory, not to a pipe:
a large machine's warnings (one per processor and missing feature) would
fill a pipe that nobody reads while QEMU runs, and QEMU would block on it."""
import json
import os
import socket
import subprocess
import time

EXIT_PASS = 33
EXIT_FAIL = 35
QEMU = os.environ.get("QEMU", "qemu-system-i386")


class RunResult:
    def __init__(self, exit_status, serial, timed_out, diagnosis, stderr, stopped_by_kvm=None):
        self.stopped_by_kvm = stopped_by_kvm  # why KVM stopped a processor, when it did
        self.exit_status = exit_status
        self.serial = serial
        self.timed_out = timed_out
        self.diagnosis = diagnosis
        self.stderr = stderr

    def describe_exit(self):
        if self.stopped_by_kvm:
            return self.stopped_by_kvm
        if self.timed_out:
            return "timed out"
        return {EXIT_PASS: "ROM passed (33)", EXIT_FAIL: "ROM failed (35)",
                0: "QEMU ended without the exit device (a platform reset under -no-reboot?)"}.get(
            self.exit_status, f"QEMU exit status {self.exit_status}")


def command_line(rom, workdir, cpu, smp, memory, fw_cfg, extra, with_testdev=True, tcg_threads="single",
                 allow_reset=False, qemu=None, accel="tcg"):
    """QEMU's arguments. Without allow_reset, -no-reboot makes a platform
    reset end QEMU (exit status 0), so that a reset nobody expects cannot
    go unnoticed; with it, QEMU resets the machine and the ROM boots again.
    accel "kvm" runs the processors on the host's cores, on a machine
    without SMM (kvm_mode.py)."""
    if accel == "kvm":
        machine, acceleration = "q35,smm=off", "kvm"
    else:
        machine, acceleration = "q35,smm=on", f"tcg,thread={tcg_threads}"
    args = [qemu or QEMU, "-machine", machine, "-bios", rom, "-accel", acceleration,
            "-m", memory, "-cpu", cpu, "-smp", smp, "-nodefaults", "-display", "none",
            *([] if allow_reset else ["-no-reboot"]),
            "-serial", f"file:{os.path.join(workdir, 'serial.log')}",
            "-qmp", f"unix:{os.path.join(workdir, 'qmp.sock')},server=on,wait=off",
            "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04"]
    if with_testdev:
        args += ["-device", "pci-testdev,addr=05.0"]
    for name, (kind, value) in sorted(fw_cfg.items()):
        args += ["-fw_cfg", f"name={name},{kind}={value}"]
    return args + list(extra)


def qmp_registers(path):
    """All processors' registers from the monitor, or why they could not be read."""
    try:
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(5)
            s.connect(path)
            f = s.makefile("rw")
            f.readline()  # greeting
            for command in ({"execute": "qmp_capabilities"},
                            {"execute": "human-monitor-command", "arguments": {"command-line": "info registers -a"}}):
                f.write(json.dumps(command) + "\n")
                f.flush()
                while True:
                    reply = json.loads(f.readline())
                    if "return" in reply or "error" in reply:
                        break
            return reply.get("return", str(reply.get("error")))
    except (OSError, ValueError) as e:
        return f"(registers not readable over QMP: {e})"


def read_text(path):
    if not os.path.exists(path):
        return ""
    with open(path, errors="replace") as f:
        return f.read()


# What QEMU writes when KVM could not run a virtual processor (an
# instruction its emulator lacks): QEMU then pauses the machine, which
# would otherwise look like a hang until the time limit.
KVM_INTERNAL_ERROR = "KVM internal error"


def kvm_stop_reason(stderr):
    """Why KVM stopped the machine, from QEMU's standard error, or None."""
    if KVM_INTERNAL_ERROR not in stderr:
        return None
    tail = stderr[stderr.index(KVM_INTERNAL_ERROR):]
    first = tail.splitlines()[0]
    kind = "emulation failure" if "emulation failure" in tail else first
    eip = next((w for w in tail.split() if w.startswith("EIP=")), "EIP=?")
    code = next((line.split(":", 1)[1].strip() for line in tail.splitlines() if line.startswith("extra data[1]")), "?")
    return f"KVM stopped a virtual processor: {kind} at {eip} (instruction bytes, little-endian after a length byte: {code})"


def run(rom, workdir, cpu, smp, memory="504M", fw_cfg=None, extra=(), timeout=30, with_testdev=True,
        tcg_threads="single", allow_reset=False, qemu=None, accel="tcg"):
    os.makedirs(workdir, exist_ok=True)
    serial_path = os.path.join(workdir, "serial.log")
    stderr_path = os.path.join(workdir, "qemu-stderr.log")
    if os.path.exists(serial_path):
        os.remove(serial_path)
    args = command_line(rom, workdir, cpu, smp, memory, fw_cfg or {}, extra, with_testdev, tcg_threads, allow_reset,
                        qemu, accel)
    with open(os.path.join(workdir, "command"), "w") as f:
        f.write(" ".join(args) + "\n")
    with open(stderr_path, "w") as stderr_file:
        proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=stderr_file)
        timed_out = False
        diagnosis = ""
        deadline = time.monotonic() + timeout
        stopped_by_kvm = None
        checked = time.monotonic()
        while proc.poll() is None and time.monotonic() < deadline:
            time.sleep(0.02)
            if accel == "kvm" and time.monotonic() - checked > 0.5:
                checked = time.monotonic()
                stopped_by_kvm = kvm_stop_reason(read_text(stderr_path))
                if stopped_by_kvm:
                    break
        if proc.poll() is None:
            timed_out = stopped_by_kvm is None
            diagnosis = stopped_by_kvm or qmp_registers(os.path.join(workdir, "qmp.sock"))
            proc.kill()
        proc.wait()
    return RunResult(proc.returncode, read_text(serial_path), timed_out, diagnosis, read_text(stderr_path),
                     stopped_by_kvm)
