// Loading the microcode update into the calling processor's core.
#pragma once

#include "platform/types.h"

constexpr UINT32 kMsrMicrocodeUpdateTrigger = 0x79;  // written with the update data's physical address
constexpr UINT32 kMsrMicrocodeRevision = 0x8B;       // bits 63:32: the loaded revision
// The uncore register whose bit 0 is cleared after every load: offset 0x50
// of device 11 function 0 on the buses of the two packages, in the PCI
// Express configuration space.
constexpr UINT32 kUncoreMicrocodeRegisters[] = {0xEFF58050, 0xE7F58050};

// An AP_PROCEDURE; Context is the address of the CPU_INIT_CONTEXT, CpuNumber
// is not used. On the first SMT thread of a core (with MicrocodeSiblingPass
// 0; on the others with 1) it loads the update that serves the processor,
// the BSP's own (MicrocodeUpdate) when the processor has the BSP's signature
// and platform ID, else the result of its own search, when the update's
// revision is negative or above the core's. On a normal boot a core that
// already carries a revision is left alone.
void LoadMicrocodeOnCpu(UINT32 CpuNumber, UINT32 Context);
