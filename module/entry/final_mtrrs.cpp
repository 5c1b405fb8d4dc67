/*
 * Runs the saved table's MTRR programming and turns any nonzero result into one report carrying
 * that value.
 */
#include "entry/final_mtrrs.h"

#include "lib/status_codes.h"
#include "mtrr/mtrr_programming.h"

void ApplyFinalMtrrs(const EFI_PEI_SERVICES** PeiServices, MP_SERVICES_CONTEXT* Context, UINT32 SavedTable,
                     BOOLEAN WaitEach) {
  const UINT32 refused = ApplyMtrrsOnAllCpus(Context, SavedTable, WaitEach);
  if (refused != 0) ReportCode(PeiServices, kCodeSavedMtrrRefused, refused);
}
