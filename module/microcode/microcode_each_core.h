// Choosing one thread of every core for the microcode load.
#pragma once

#include "microcode/microcode_load.h"
#include "platform/types.h"

// What LoadMicrocodeOnNewCore shares with the BSP that runs it. The BSP
// runs the procedure on every processor in ascending number order, one at a
// time, waiting for each (MpRunOnCpu with Wait): so only one processor
// touches the words at any time, the visited one or the BSP between visits,
// and each goes through the seam's atomic loads and stores so that the next
// one sees them. The processors are numbered in ascending APIC-ID order, so
// the threads of a core are visited one after the other and the first one
// visited is the core's first answering thread.
struct MICROCODE_CORE_PASS {
  const CPU_INIT_CONTEXT* Context;  // read only
  volatile UINT32 CoreSeen;         // 0 until a processor has taken a core
  volatile UINT32 LastCore;         // GetCoreIdentity of the core taken last
  // Written by the visited processor: a MicrocodeLoadOutcome, or
  // kMicrocodeSiblingSkipped when its core was taken already.
  volatile UINT32 Outcome;
  volatile UINT32 ApicId;  // the visited processor's APIC ID (CPUID 0xB EDX, or the initial APIC ID)
};

constexpr UINT32 kMicrocodeSiblingSkipped = 0xFFFFFFFFu;

// An AP_PROCEDURE; Argument is the address of a MICROCODE_CORE_PASS. The
// processor loads the update into its core (LoadMicrocodeOnThisCore) unless
// the processor visited before it was of the same core.
void LoadMicrocodeOnNewCore(UINT32 CpuNumber, UINT32 Argument);
