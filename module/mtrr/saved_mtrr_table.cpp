// The MTRR table saved for an S3 resume comes from another firmware phase:
// it is read only where the module may read and written only where the
// processor takes it.
#include "arch/access.h"
#include "lib/msr_index.h"
#include "mtrr/mtrr_plan.h"
#include "mtrr/mtrr_programming.h"
#include "smm/smram_base.h"

namespace {

constexpr UINT64 kFourGb = 0x100000000ull;

bool TypeAccepted(UINT64 Type, UINT64 Capability) {
  return Type == kMemoryTypeUncacheable || Type == 4 || Type == 5 || Type == kMemoryTypeWriteBack ||
         (Type == 1 && (Capability & 0x400) != 0);
}

bool IsFixedRangeMtrr(UINT32 Index) {
  return Index == MSR_MTRR_FIX_64K_00000 || Index == MSR_MTRR_FIX_16K_80000 || Index == MSR_MTRR_FIX_16K_A0000 ||
         (Index >= MSR_MTRR_FIX_4K_C0000 && Index <= MSR_MTRR_FIX_4K_C0000 + 7);
}

}  // namespace

BOOLEAN MtrrValueAccepted(UINT32 Index, UINT64 Value, UINT64 Capability, UINT64 AddressMask) {
  if (Index == MSR_MTRR_DEFAULT_TYPE)
    return (Value & ~0xCFFull) == 0 && TypeAccepted(Value & 0xFF, Capability) ? kTrue : kFalse;
  if (IsFixedRangeMtrr(Index)) {
    if ((Capability & 0x100) == 0) return kFalse;
    for (UINT32 byte = 0; byte < 8; ++byte)
      if (!TypeAccepted(Value >> (8 * byte) & 0xFF, Capability)) return kFalse;
    return kTrue;
  }
  const UINT32 limit = MSR_MTRR_PHYS_BASE0 + 2 * static_cast<UINT32>(Capability & 0xFF);
  if (Index < MSR_MTRR_PHYS_BASE0 || Index >= limit) return kFalse;
  if ((Value & ~AddressMask) != 0) return kFalse;
  if ((Index & 1) == 0) return (Value & 0xF00) == 0 && TypeAccepted(Value & 0xFF, Capability) ? kTrue : kFalse;
  return (Value & 0x7FF) == 0 ? kTrue : kFalse;
}

UINT32 MtrrCopySavedTable(UINT32 SavedTable, MTRR_SETTINGS_TABLE* Copy) {
  const UINT64 smramBase = GetSmramBase();
  const UINT64 smramEnd = smramBase + kSmramSize;
  const UINT64 capability = ReadMsr64(MSR_MTRR_CAP);
  const UINT64 addressMask = MtrrPhysicalAddressMask();
  UINT32 refused = 0;
  UINT32 kept = 0;
  bool ended = false;
  for (UINT32 i = 0; i < kMtrrTableEntryCount && !ended; ++i) {
    const UINT64 at = static_cast<UINT64>(SavedTable) + i * sizeof(MTRR_SETTING);
    const UINT64 end = at + sizeof(MTRR_SETTING);
    // An entry that would reach past 4 GB or into SMRAM is not read, and
    // nothing after it either.
    if (end > kFourGb || (at < smramEnd && end > smramBase)) break;
    const auto* entry = static_cast<const volatile MTRR_SETTING*>(MapPhysical(static_cast<UINT32>(at), sizeof(MTRR_SETTING)));
    if (entry == nullptr) break;
    const UINT32 index = entry->MsrIndex;
    const UINT64 value = entry->MsrValue;
    if (index == 0) {
      ended = true;
    } else if (kept == kMtrrTableEntryCount - 1) {
      break;  // longer than the module's own table
    } else if (MtrrValueAccepted(index, value, capability, addressMask) != kFalse) {
      MtrrSetEntry(&Copy->Entries[kept++], index, value);
    } else {
      ++refused;
    }
  }
  if (!ended) ++refused;
  MtrrSetEntry(&Copy->Entries[kept], 0, 0);
  return refused;
}
