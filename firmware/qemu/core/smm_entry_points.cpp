/*
 * Copies the collector's entry code to the default SMBASE and to the planned SMBASEs inside SMRAM,
 * patches each copy, and keeps the list of bases used. MarkHaltRestartWords walks that list, so
 * PlaceCollectorEntries must have run first.
 */
#include "core/smm_entry_points.h"

#include "core/acpi_processor_list.h"
#include "core/core_memory.h"
#include "core/smm_bases_hob.h"
#include "core/smm_save_state.h"
#include "core/smram_seed.h"

extern "C" const UINT8 SmiCollectorEntryStart[];
extern "C" const UINT8 SmiCollectorEntrySmbase[];
extern "C" const UINT8 SmiCollectorEntryEnd[];

namespace {

// The default SMBASE and one per processor of the plan.
constexpr UINT32 kMaxEntries = kMaxAcpiProcessors + 1;
UINT32 gSmbases[kMaxEntries];
UINT32 gCount = 0;

void PlaceAt(UINT32 smbase) {
  const UINT32 length = static_cast<UINT32>(SmiCollectorEntryEnd - SmiCollectorEntryStart);
  const UINT32 immediate = static_cast<UINT32>(SmiCollectorEntrySmbase - SmiCollectorEntryStart);
  volatile UINT8* entry = Physical<UINT8>(smbase + kSmmEntryOffset);
  for (UINT32 i = 0; i < length; ++i) entry[i] = SmiCollectorEntryStart[i];
  // Stores the SMBASE little-endian over the copy's 4-byte immediate: 0x30000 becomes 00 00 03 00.
  for (UINT32 i = 0; i < 4; ++i) entry[immediate + i] = static_cast<UINT8>(smbase >> (8 * i));
  gSmbases[gCount++] = smbase;
}

}  // namespace

void PlaceCollectorEntries(UINT32 smramBase) {
  gCount = 0;
  PlaceAt(kDefaultSmbase);
  const SmmBasesPlan& plan = SmmPlan();
  // The default entry already took one slot; the gCount test keeps gSmbases from overflowing if
  // the plan has more processors.
  for (UINT32 number = 0; number < plan.Usable && gCount < kMaxEntries; ++number) {
    const UINT32 smbase = plan.SmBase[number];
    if (SmbaseInsideSmram(smramBase, smbase)) PlaceAt(smbase);
  }
}

void MarkHaltRestartWords() {
  for (UINT32 i = 0; i < gCount; ++i) {
    *Physical<UINT16>(gSmbases[i] + kSaveState32.HaltRestart) = kHaltRestartUnwritten;
    *Physical<UINT16>(gSmbases[i] + kSaveState64.HaltRestart) = kHaltRestartUnwritten;
  }
}
