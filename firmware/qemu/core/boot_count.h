// Boots since QEMU started, counted across platform resets. QEMU keeps CMOS
// RAM across a reset (and RAM, but the ROM does not rely on that), so the
// count lives in a CMOS byte of the ROM's own, one nothing else uses: the
// module's bytes are 0x51, 0x54 and 0x55, QEMU's own set-up stops at 0x5F.
// At power-on the byte reads 0.
#pragma once

#include "platform/types.h"

// Counts this boot and reports it ("boot" line) with the module's CMOS
// bytes as this boot finds them, before the module runs. Returns the count
// (1 for the first boot after QEMU started).
UINT32 CountThisBoot();

// The module's CMOS bytes after its entry returned ("cmos-after-module").
void ReportModuleCmosBytes();
