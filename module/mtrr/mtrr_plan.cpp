// The two plans for the memory below a top; both work on the table alone.
#include "mtrr/mtrr_plan.h"

UINT64 HighestPowerOfTwo(UINT64 X) {
  UINT32 high = static_cast<UINT32>(X >> 32);
  UINT32 low = static_cast<UINT32>(X);
  if (high != 0) return static_cast<UINT64>(1u << (31 - __builtin_clz(high))) << 32;
  if (low != 0) return 1u << (31 - __builtin_clz(low));
  return 0;
}

UINT64 MtrrRoundUpToPowerOfTwo(UINT64 Top) {
  if (Top == HighestPowerOfTwo(Top)) return Top;
  return HighestPowerOfTwo(Top << 1);
}

UINT64 MtrrMaskValue(UINT64 Size, UINT64 AddressMask) { return (~(Size - 1) + kMtrrMaskValid) & AddressMask; }

namespace {

void SetPair(MTRR_SETTINGS_TABLE* Table, UINT32 BaseMsr, UINT64 BaseValue, UINT64 MaskValue) {
  MtrrSetEntry(MtrrVariableEntry(Table, BaseMsr), BaseMsr, BaseValue);
  MtrrSetEntry(MtrrVariableEntry(Table, BaseMsr + 1), BaseMsr + 1, MaskValue);
}

}  // namespace

BOOLEAN MtrrPlanStacked(UINT64 Top, UINT64 AddressMask, UINT32 LimitMsr, MTRR_SETTINGS_TABLE* Table) {
  if (Top == 0) return kTrue;
  UINT64 base = 0;
  UINT64 remaining = Top;
  for (UINT32 msr = MSR_MTRR_PHYS_BASE0; msr < LimitMsr && remaining != 0; msr += 2) {
    UINT64 size = HighestPowerOfTwo(remaining);
    SetPair(Table, msr, base + kMemoryTypeWriteBack, MtrrMaskValue(size, AddressMask));
    base += size;
    remaining -= size;
  }
  if (remaining == 0) return kTrue;
  // Every pair the failed plan may have written goes back to 0, so that the
  // plan that follows starts from a table with no variable range in it.
  for (UINT32 msr = MSR_MTRR_PHYS_BASE0; msr < LimitMsr; ++msr) MtrrSetEntry(MtrrVariableEntry(Table, msr), msr, 0);
  return kFalse;
}

void MtrrPlanCoverAndCarve(UINT64 Top, UINT64 AddressMask, UINT32 LimitMsr, MTRR_SETTINGS_TABLE* Table) {
  // A cover of size 0 would be a mask of the valid bit alone: all memory
  // write-back. With no memory there is nothing to cover.
  if (Top == 0) return;
  UINT64 rounded = MtrrRoundUpToPowerOfTwo(Top);
  SetPair(Table, MSR_MTRR_PHYS_BASE0, 0 + kMemoryTypeWriteBack, MtrrMaskValue(rounded, AddressMask));
  UINT64 current = rounded;
  for (UINT32 msr = MSR_MTRR_PHYS_BASE0 + 2; current != Top && msr < LimitMsr; msr += 2) {
    UINT64 size = HighestPowerOfTwo(current - Top);
    current -= size;
    SetPair(Table, msr, current + kMemoryTypeUncacheable, MtrrMaskValue(size, AddressMask));
  }
}
