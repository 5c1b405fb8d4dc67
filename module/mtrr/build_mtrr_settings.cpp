// BuildMtrrSettings: the plan for the memory below a top, on the BSP.
#include "arch/access.h"
#include "lib/base_memory.h"
#include "lib/cpu_queries.h"
#include "lib/msr_index.h"
#include "mtrr/mtrr_plan.h"

namespace {
constexpr UINT64 k4Gb = 0x100000000ull;
}  // namespace

UINT32 MtrrPlannedPairCount() {
  UINT32 count = static_cast<UINT32>(ReadMsr64(MSR_MTRR_CAP)) & 0xFF;
  return count > kMtrrMaxVariablePairs ? kMtrrMaxVariablePairs : count;
}

UINT64 MtrrPhysicalAddressMask() { return LShiftU64(1, GetPhysicalAddressBits()) - 1; }

void BuildMtrrSettings(UINT64 MemoryTop, MTRR_SETTINGS_TABLE* Table) {
  UINT32 pairs = MtrrPlannedPairCount();
  UINT32 limitMsr = MSR_MTRR_PHYS_BASE0 + 2 * pairs;
  UINT32 count = 2 * pairs + kMtrrFixedEntryCount;

  for (UINT32 msr = MSR_MTRR_PHYS_BASE0; msr < limitMsr; ++msr) MtrrSetEntry(MtrrVariableEntry(Table, msr), msr, 0);
  UINT64 addressMask = MtrrPhysicalAddressMask();
  for (UINT32 i = 0; i < count && MtrrInitialSettings[i].MsrIndex != 0; ++i)
    MtrrSetEntry(&Table->Entries[i], MtrrInitialSettings[i].MsrIndex, MtrrInitialSettings[i].MsrValue);

  // A top that rounds up to below 4 GB is one cover with carve-outs; from
  // 4 GB up the stacked plan comes first, and cover-and-carve when it runs
  // out of pairs.
  if (MtrrRoundUpToPowerOfTwo(MemoryTop) < k4Gb) {
    MtrrPlanCoverAndCarve(MemoryTop, addressMask, limitMsr, Table);
  } else if (!MtrrPlanStacked(MemoryTop, addressMask, limitMsr, Table)) {
    MtrrPlanCoverAndCarve(MemoryTop, addressMask, limitMsr, Table);
  }
  MtrrAddFlashRange(pairs, addressMask, Table);
  MtrrSetEntry(&Table->Entries[count], 0, 0);
}
