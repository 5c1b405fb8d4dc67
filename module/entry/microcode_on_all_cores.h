// Step 13 of the entry: the microcode update into the cores, one after the
// other.
#pragma once

#include "entry/cpu_init_context.h"
#include "mp/mp_context.h"
#include "platform/pei_services.h"

// Runs LoadMicrocodeOnNewCore on every processor, the BSP included, in
// ascending number order and waiting for each: the first answering thread
// of every core loads the update into its core, its siblings do nothing. A
// core that refused the update, or whose update is not aligned as the
// processor requires, is reported once (codes 0x0303800B, 0x0303800C).
void LoadMicrocodeOnAllCores(const EFI_PEI_SERVICES** PeiServices, MP_SERVICES_CONTEXT* MpContext,
                             CPU_INIT_CONTEXT* Context);
