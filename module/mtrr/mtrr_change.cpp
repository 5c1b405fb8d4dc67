// The per-processor steps of an MTRR change.
#include "arch/access.h"
#include "lib/cpu_queries.h"
#include "mtrr/mtrr_plan.h"
#include "mtrr/mtrr_programming.h"

void MtrrBeginChange(UINT32 /*CpuNumber*/, UINT32 /*Argument*/) {
  // Caching off (CD on, NW off: the only combination with caching off that
  // keeps coherency), and nothing left in the caches under the old types.
  WriteCr0((ReadCr0() | kCr0CacheDisable) & ~kCr0NotWriteThrough);
  WriteBackInvalidateCaches();
  if (IsFirstThreadOfCore() != kFalse) WriteMsr64(MSR_MTRR_DEFAULT_TYPE, 0);
}

void MtrrWriteTable(UINT32 /*CpuNumber*/, UINT32 Table) {
  const MTRR_SETTING* entry = U32ToPointer<const MTRR_SETTINGS_TABLE>(Table)->Entries;
  for (; entry->MsrIndex != 0; ++entry) WriteMsr64(entry->MsrIndex, entry->MsrValue);
}

void MtrrEndChange(UINT32 /*CpuNumber*/, UINT32 /*Argument*/) {
  WriteMsr64(MSR_MTRR_DEFAULT_TYPE, kMtrrDefaultTypeOn);
  WriteCr0(ReadCr0() & ~(kCr0CacheDisable | kCr0NotWriteThrough));
}

void MtrrClearFlashRange(UINT32 /*CpuNumber*/, UINT32 /*Argument*/) {
  if (IsFirstThreadOfCore() == kFalse) return;
  // The window went into the highest pair the plan had, which is not the
  // highest the processor has when it reports more than the table holds.
  for (UINT32 pair = MtrrPlannedPairCount(); pair-- > 0;) {
    const UINT32 baseMsr = MSR_MTRR_PHYS_BASE0 + 2 * pair;
    const UINT64 base = ReadMsr64(baseMsr);
    if ((base >> 32) == 0 && (static_cast<UINT32>(base) & 0xFFFFFF00u) < 0xFF800000u) return;
    WriteMsr64(baseMsr, 0);
    WriteMsr64(baseMsr + 1, 0);
  }
}
