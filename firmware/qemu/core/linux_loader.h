// The hand-off to an operating system after the boot: when QEMU was given a
// kernel (-kernel, with -append and -initrd), the ROM loads it by the Linux
// x86 32-bit boot protocol and jumps to it instead of leaving QEMU. The
// preparation runs while the report is still open (its lines and failures
// are part of it); the jump comes after the report's end line, because the
// kernel's place at 1 MB is where the core keeps its data and stack.
#pragma once

#include "platform/types.h"

struct LinuxHandoff {
  UINT32 Staging;      // where the protected-mode kernel waits until the jump
  UINT32 Destination;  // where it runs: 1 MB
  UINT32 Length;
  UINT32 Entry;       // code32_start
  UINT32 BootParams;  // the zero page, for ESI
};

// Whether QEMU holds a kernel for the ROM.
bool LinuxKernelGiven();
// Loads the kernel, its command line and initrd, places the ACPI tables and
// writes the boot parameters, keeping SMRAM and the module's memory below it
// out of the usable RAM. Reports what it did; null, or why it failed.
const char* PrepareLinuxHandoff(UINT32 smramBase, UINT32 smramSize, UINT32 peiMemorySize, LinuxHandoff* handoff);

// Moves the kernel to its place, loads flat segments (__BOOT_CS 0x10,
// __BOOT_DS 0x18), interrupts off, ESI the boot parameters, EBX, EBP, EDI 0,
// and jumps to the entry. Uses no memory but the handoff's (its own GDT is
// in flash), so that the copy may run over the core's data and stack.
extern "C" [[noreturn]] void JumpToLinux(UINT32 staging, UINT32 destination, UINT32 length, UINT32 entry,
                                         UINT32 bootParams);
