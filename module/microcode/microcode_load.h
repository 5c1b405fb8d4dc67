// Loading the microcode update into the calling processor's core.
#pragma once

#include "platform/types.h"

struct CPU_INIT_CONTEXT;

constexpr UINT32 kMsrMicrocodeUpdateTrigger = 0x79;  // written with the update data's physical address
constexpr UINT32 kMsrMicrocodeRevision = 0x8B;       // bits 63:32: the loaded revision
// The processor takes update data only at a 16-byte aligned address; a
// write of MSR 0x79 with another raises #GP.
constexpr UINT32 kMicrocodeDataAlignment = 16;
// The uncore register whose bit 0 is cleared after every load: offset 0x50
// of device 11 function 0 on the buses of the two packages, in the PCI
// Express configuration space.
constexpr UINT32 kUncoreMicrocodeRegisters[] = {0xEFF58050, 0xE7F58050};

// What became of the update on the calling processor's core.
enum class MicrocodeLoadOutcome : UINT32 {
  NotLoaded = 0,  // no update for it, or the core's own revision is as new
  Loaded = 1,     // the core now runs the update's revision
  // The trigger was written but the core's revision did not become the
  // update's: the processor refused it (a bad checksum, which the search
  // does not check, or a processor that drops the write).
  Refused = 2,
  // The update data does not start on a 16-byte boundary: the processor
  // would refuse the write with #GP, so the trigger is not written.
  Unaligned = 3,
};

// The load itself, for the calling processor's core, without the
// first-thread filter: it loads the update that serves the processor, the
// BSP's own (MicrocodeUpdate) when the processor has the BSP's signature and
// platform ID, else the result of its own search, when the update's revision
// is negative or above the core's. On a normal boot a core that already
// carries a revision is left alone. After the trigger it reads the revision
// back (MSR 0x8B cleared, CPUID 1, MSR 0x8B read).
MicrocodeLoadOutcome LoadMicrocodeOnThisCore(const CPU_INIT_CONTEXT* Context);

// An AP_PROCEDURE; Context is the address of the CPU_INIT_CONTEXT, CpuNumber
// is not used. On the first SMT thread of a core (with MicrocodeSiblingPass
// 0; on the others with 1) it runs LoadMicrocodeOnThisCore.
void LoadMicrocodeOnCpu(UINT32 CpuNumber, UINT32 Context);
