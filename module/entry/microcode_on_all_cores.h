// Step 13 of the entry: the microcode update into the cores, one after the
// other.
#pragma once

#include "entry/cpu_init_context.h"
#include "mp/mp_context.h"

// Sets MicrocodeSiblingPass to 0 and runs LoadMicrocodeOnCpu on processors
// Step, 2 x Step, ... below the processor count (Step 2 when the BSP has SMT
// on, else 1), waiting for each: the first threads of every core but the
// first. Processor 0 is never asked.
void LoadMicrocodeOnAllCores(MP_SERVICES_CONTEXT* MpContext, CPU_INIT_CONTEXT* Context);
