#include "entry/microcode_on_all_cores.h"

#include "arch/access.h"
#include "lib/base_memory.h"
#include "lib/status_codes.h"
#include "microcode/microcode_each_core.h"
#include "mp/mp_services.h"

void LoadMicrocodeOnAllCores(const EFI_PEI_SERVICES** PeiServices, MP_SERVICES_CONTEXT* MpContext,
                             CPU_INIT_CONTEXT* Context) {
  Context->MicrocodeSiblingPass = 0;
  MICROCODE_CORE_PASS pass = {};
  pass.Context = Context;
  const UINT32 cpuCount = MpGetCpuCount(MpContext);
  for (UINT32 n = 0; n < cpuCount; ++n) {
    AtomicStore32(&pass.Outcome, kMicrocodeSiblingSkipped);
    if (MpRunOnCpu(MpContext, n, kTrue, LoadMicrocodeOnNewCore, PointerToU32(&pass)) == kFalse) continue;
    const UINT32 outcome = AtomicLoad32(&pass.Outcome);
    if (outcome == static_cast<UINT32>(MicrocodeLoadOutcome::Refused))
      ReportCode(PeiServices, kCodeMicrocodeRefused, AtomicLoad32(&pass.ApicId));
    else if (outcome == static_cast<UINT32>(MicrocodeLoadOutcome::Unaligned))
      ReportCode(PeiServices, kCodeMicrocodeUnaligned, AtomicLoad32(&pass.ApicId));
  }
}
