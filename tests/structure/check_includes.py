#!/usr/bin/env python3
"""Checks that includes run downward only.

The module's folders form layers; a file may include headers of its own
folder and of lower layers, never of a higher one or of another folder of
the same layer. Only the seam (arch/) knows the flavour; the module includes
no hosted header and nothing of the simulated platform, the tools or the
tests. docs/architecture.md explains the layers; keep the two in step.

Usage: check_includes.py [repository root]. Exit status 0 when every include
is allowed, 1 with one line per offending include otherwise.
"""
import pathlib
import re
import sys

# Lower number = lower layer.
MODULE_LAYERS = {
    "platform": 0,   # PI types, GUIDs, the PEI Foundation interface
    "arch": 1,       # the seam: privileged primitives, the stackless AP pieces
    "lib": 2,        # primitives and processor queries built on the seam
    "policy": 3,     # the setup variables and their accessors
    "mp": 3,         # the multiprocessor services
    "microcode": 4,
    "smm": 4,
    "handoff": 4,    # the HOBs, the private PPI, the feature words, BIST reports
    "features": 5,   # per-thread set-up: fills its processor's record of the HOB
    "mtrr": 6,       # runs the prefetcher programming inside its window
    "entry": 7,      # the boot flow: may use every subsystem
}
# Headers the freestanding module may take from the compiler.
FREESTANDING = {"stddef.h", "stdint.h"}
# The entry's CPU_INIT_CONTEXT is the Argument of most procedures of every
# subsystem (a layout header with no code): any layer may read it.
SHARED_LAYOUTS = {"entry/cpu_init_context.h"}
# Generated at build time from the C++ layouts, for the stackless AP code.
GENERATED = {"ap_layout_offsets.h"}

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^">]+)[">]')


def module_folder(path):
    parts = path.parts
    return parts[1] if len(parts) > 2 else None


def check_module_file(path, text, problems):
    folder = module_folder(path)
    layer = MODULE_LAYERS.get(folder)
    if layer is None:
        problems.append(f"{path}: folder '{folder}' has no layer in the include check")
        return
    for number, line in enumerate(text.splitlines(), 1):
        m = INCLUDE.match(line)
        if not m:
            continue
        kind, target = m.groups()
        close = ">" if kind == "<" else '"'
        where = f"{path}:{number}: #include {kind}{target}{close}"
        if kind == "<":
            if target not in FREESTANDING:
                problems.append(f"{where}: the module includes no hosted header")
            continue
        if target in GENERATED:
            if folder != "arch":
                problems.append(f"{where}: only the seam's stackless AP code uses the generated offsets")
            continue
        if target in SHARED_LAYOUTS:
            continue
        top = target.split("/")[0]
        if top not in MODULE_LAYERS:
            problems.append(f"{where}: the module includes only its own headers")
            continue
        if top == "arch" and "/" in target[len("arch/"):] and folder != "arch":
            problems.append(f"{where}: only the seam itself sees a flavour's headers")
            continue
        if top == folder:
            continue
        if MODULE_LAYERS[top] >= layer:
            direction = "sideways" if MODULE_LAYERS[top] == layer else "upward"
            problems.append(f"{where}: runs {direction} ({folder} is layer {layer}, {top} is layer {MODULE_LAYERS[top]})")


def check_outside_file(path, text, problems):
    # The simulated platform hosts the module: it may include the module's
    # headers but nothing of the tools or the tests.
    top = path.parts[0]
    for number, line in enumerate(text.splitlines(), 1):
        m = INCLUDE.match(line)
        if not m or m.group(1) == "<":
            continue
        target = m.group(2)
        if top == "sim" and target.split("/")[0] in ("tools", "tests"):
            problems.append(f"{path}:{number}: the simulated platform does not include {target}")


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".").resolve()
    problems = []
    for path in sorted(root.glob("module/**/*")):
        if path.suffix in (".h", ".cpp", ".S", ".cxx") and path.is_file():
            rel = path.relative_to(root)
            check_module_file(rel, path.read_text(), problems)
    for path in sorted(root.glob("sim/**/*")):
        if path.suffix in (".h", ".cpp") and path.is_file():
            rel = path.relative_to(root)
            check_outside_file(rel, path.read_text(), problems)
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
