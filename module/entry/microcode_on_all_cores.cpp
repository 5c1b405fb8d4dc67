/*
 * Hands out the microcode load and waits for each processor before asking the next; with SMT on
 * and 8 processors, 2, 4 and 6 run it.
 */
#include "entry/microcode_on_all_cores.h"

#include "lib/cpu_queries.h"
#include "microcode/microcode_load.h"
#include "mp/mp_services.h"

void LoadMicrocodeOnAllCores(MP_SERVICES_CONTEXT* MpContext, CPU_INIT_CONTEXT* Context) {
  Context->MicrocodeSiblingPass = 0;
  const UINT32 step = IsSmtEnabled() != kFalse ? 2 : 1;
  const UINT32 cpuCount = MpGetCpuCount(MpContext);
  for (UINT32 n = step; n < cpuCount; n += step)
    MpRunOnCpu(MpContext, n, kTrue, LoadMicrocodeOnCpu, PointerToU32(Context));
}
