#include "entry/microcode_on_all_cores.h"

#include "lib/base_memory.h"
#include "microcode/microcode_each_core.h"
#include "mp/mp_services.h"

void LoadMicrocodeOnAllCores(MP_SERVICES_CONTEXT* MpContext, CPU_INIT_CONTEXT* Context) {
  Context->MicrocodeSiblingPass = 0;
  MICROCODE_CORE_PASS pass = {};
  pass.Context = Context;
  const UINT32 cpuCount = MpGetCpuCount(MpContext);
  for (UINT32 n = 0; n < cpuCount; ++n) MpRunOnCpu(MpContext, n, kTrue, LoadMicrocodeOnNewCore, PointerToU32(&pass));
}
