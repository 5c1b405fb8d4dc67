// The write-back window over the flash part, in the highest variable pair.
#include "arch/access.h"
#include "mtrr/mtrr_plan.h"

namespace {
constexpr UINT32 kFlashWindowSize = 0x800000;  // ends at 4 GB
}  // namespace

void MtrrAddFlashRange(UINT32 PairCount, UINT64 AddressMask, MTRR_SETTINGS_TABLE* Table) {
  // Pieces of decreasing powers of two from 4 GB down, from the highest pair
  // down. The window is one power of two, so this is the highest pair alone.
  UINT32 msr = MSR_MTRR_PHYS_BASE0 + 2 * (PairCount - 1);  // below 0x200 when there is no pair
  UINT32 remaining = kFlashWindowSize;
  UINT32 base = 0;
  for (UINT32 size = static_cast<UINT32>(HighestPowerOfTwo(remaining)); size != 0;
       size = static_cast<UINT32>(HighestPowerOfTwo(remaining))) {
    base -= size;  // wraps: the first piece starts at 4 GB - size
    if (msr < MSR_MTRR_PHYS_BASE0) return;
    // A pair the plan uses, or one that earlier firmware left enabled on this
    // processor, is not taken: the window is then left out.
    if (MtrrVariableEntry(Table, msr + 1)->MsrValue != 0 || ReadMsr64(msr + 1) != 0) return;
    MtrrSetEntry(MtrrVariableEntry(Table, msr), msr, static_cast<UINT64>(base) + kMemoryTypeWriteBack);
    MtrrSetEntry(MtrrVariableEntry(Table, msr + 1), msr + 1, MtrrMaskValue(size, AddressMask));
    remaining -= size;
    msr -= 2;
  }
}
