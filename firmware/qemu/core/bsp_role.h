// Which processor holds the BSP role when the entry returns, and which one
// must carry the BSP flag (MSR 0x1B bit 8). The module may move the role
// (it chooses the least-featured processor); the core then runs on the new
// BSP. On a machine whose flag moves with a write, the flag belongs to the
// processor running the core. QEMU 7.2 keeps the flag where reset put it
// (on the processor that booted) whatever is written; there the flag stays
// on the processor that booted, and, since the module gives the BSP's LINT
// settings to whichever processor reads the flag, so do those.
#pragma once

#include "platform/types.h"

void NoteProcessorThatBooted(UINT8 apicId);

// On the processor running the core after the entry returned: finds out
// whether the flag can move when it is not where the role is (a write of
// bit 8, read back, then the register as it was), and writes one line
// "bsp-role booted-on runs-on bsp-flag-writable" (yes, no, or not-tried
// when the flag is already on this processor).
void ReportBspRole();

// The APIC ID whose MSR 0x1B must have bit 8 set, and whose LINT0 and
// LINT1 carry the BSP's settings.
UINT8 BspFlagHolder();
