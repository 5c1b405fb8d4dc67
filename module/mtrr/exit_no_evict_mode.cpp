// The end of the no-evict (cache-as-RAM) mode of early boot.
#include "arch/access.h"
#include "lib/cpu_queries.h"
#include "lib/register_access.h"
#include "mtrr/mtrr_programming.h"

namespace {

// On these families the cache contents go before the mode ends; on the
// others after it.
bool InvalidatesFirst(UINT32 Family) {
  return Family == kFamily206A0 || Family == kFamily206D0 || Family == kFamily206E0 || Family == kFamily206F0 ||
         Family == kFamily306A0;
}

}  // namespace

void ExitNoEvictMode(UINT32 /*CpuNumber*/, UINT32 /*Argument*/) {
  if (ReadMsr64(MSR_NO_EVICT_MODE) == 0) return;
  // The register is the core's: its first thread ends the mode for both.
  if (IsFirstThreadOfCore() == kFalse) return;
  const bool first = InvalidatesFirst(SignatureFamily(GetProcessorSignature()));
  if (first) InvalidateCaches();
  WriteMsr64(MSR_MTRR_DEFAULT_TYPE, 0);
  MsrAndThenOr(MSR_NO_EVICT_MODE, 0, 0, ~0x2u, 0xFFFFFFFFu);
  MsrAndThenOr(MSR_NO_EVICT_MODE, 0, 0, ~0x1u, 0xFFFFFFFFu);
  if (!first) InvalidateCaches();
}
