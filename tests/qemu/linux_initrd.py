"""The initrd of the Linux scenarios: the program linux_init.c, built with
the host's C compiler, as /init in a cpio archive of the "newc" kind the
kernel unpacks, with /proc to mount on and /dev/console for its output."""
import os
import subprocess

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.join(HERE, "linux_init.c")
CC = os.environ.get("CC", "cc")


def cpio_entry(name, mode, data=b"", rdev=(0, 0), ino=1):
    name_bytes = name.encode() + b"\0"
    fields = [ino, mode, 0, 0, 1, 0, len(data), 0, 0, rdev[0], rdev[1], len(name_bytes), 0]
    header = b"070701" + b"".join(f"{v:08x}".encode() for v in fields)
    out = header + name_bytes
    out += b"\0" * (-len(out) % 4)
    out += data
    return out + b"\0" * (-len(out) % 4)


def archive(init_program):
    entries = [("dev", 0o040755, b"", (0, 0)), ("dev/console", 0o020600, b"", (5, 1)),
               ("proc", 0o040755, b"", (0, 0)), ("init", 0o100755, init_program, (0, 0))]
    out = b"".join(cpio_entry(name, mode, data, rdev, ino) for ino, (name, mode, data, rdev) in enumerate(entries, 1))
    return out + cpio_entry("TRAILER!!!", 0, ino=0)


def build(workdir):
    """The initrd's path (built once into workdir), or raises with why not."""
    os.makedirs(workdir, exist_ok=True)
    program = os.path.join(workdir, "init")
    initrd = os.path.join(workdir, "initrd.cpio")
    if os.path.exists(initrd) and os.path.getmtime(initrd) >= os.path.getmtime(SOURCE):
        return initrd
    subprocess.run([CC, "-static", "-nostdlib", "-ffreestanding", "-fno-stack-protector", "-fno-pie", "-no-pie",
                    "-Os", "-Wall", "-Werror", "-o", program, SOURCE], check=True, capture_output=True, text=True)
    with open(program, "rb") as f:
        data = f.read()
    with open(initrd, "wb") as f:
        f.write(archive(data))
    return initrd
