// The MTRR changes on every processor. Each step is one MpRunOnAllCpus with
// WaitAll, so it has finished on every processor before the next begins:
// the dispatch's BusyCount is the barrier.
#include "arch/access.h"
#include "mtrr/mtrr_programming.h"
#include "features/prefetchers.h"

void ProgramMtrrsOnAllCpus(MP_SERVICES_CONTEXT* Context, const MTRR_SETTINGS_TABLE* Table, const CPU_POLICY* Policy) {
  const BOOLEAN interrupts = GetInterruptState();
  DisableInterrupts();
  MpRunOnAllCpus(Context, kTrue, kFalse, kTrue, MtrrBeginChange, 0);
  MpRunOnAllCpus(Context, kTrue, kFalse, kTrue, MtrrWriteTable, PointerToU32(Table));
  MpRunOnAllCpus(Context, kTrue, kFalse, kTrue, ProgramPrefetchers, PointerToU32(Policy));
  MpRunOnAllCpus(Context, kTrue, kFalse, kTrue, MtrrEndChange, 0);
  if (interrupts != kFalse) EnableInterrupts();
}

UINT32 ApplyMtrrsOnAllCpus(MP_SERVICES_CONTEXT* Context, UINT32 SavedTable, BOOLEAN WaitEach) {
  // The saved table is read once, here, into a table of the module's own,
  // so that every processor writes the same checked entries whatever
  // happens to the memory it came from.
  MTRR_SETTINGS_TABLE checked;
  UINT32 refused = 0;
  if (SavedTable != 0) refused = MtrrCopySavedTable(SavedTable, &checked);

  const BOOLEAN interrupts = GetInterruptState();
  DisableInterrupts();
  MpRunOnAllCpus(Context, kTrue, WaitEach, kTrue, MtrrBeginChange, 0);
  if (SavedTable != 0)
    MpRunOnAllCpus(Context, kTrue, WaitEach, kTrue, MtrrWriteTable, PointerToU32(&checked));
  else
    MpRunOnAllCpus(Context, kTrue, WaitEach, kTrue, MtrrClearFlashRange, 0);
  MpRunOnAllCpus(Context, kTrue, WaitEach, kTrue, MtrrEndChange, 0);
  if (interrupts != kFalse) EnableInterrupts();
  return refused;
}
