#include "microcode/microcode_each_core.h"

#include "arch/access.h"
#include "lib/base_memory.h"
#include "lib/cpu_queries.h"

void LoadMicrocodeOnNewCore(UINT32 /*CpuNumber*/, UINT32 Argument) {
  auto* pass = U32ToPointer<MICROCODE_CORE_PASS>(Argument);
  const UINT32 core = GetCoreIdentity();
  AtomicStore32(&pass->ApicId, GetCpuidApicId());
  if (AtomicLoad32(&pass->CoreSeen) != 0 && AtomicLoad32(&pass->LastCore) == core) {
    AtomicStore32(&pass->Outcome, kMicrocodeSiblingSkipped);
    return;
  }
  AtomicStore32(&pass->LastCore, core);
  AtomicStore32(&pass->CoreSeen, 1);
  AtomicStore32(&pass->Outcome, static_cast<UINT32>(LoadMicrocodeOnThisCore(pass->Context)));
}
