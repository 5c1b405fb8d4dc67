// The final MTRR settings of the End-of-PEI callback, with their report.
#pragma once

#include "mp/mp_services.h"
#include "platform/pei_services.h"

// ApplyMtrrsOnAllCpus, and kCodeSavedMtrrRefused once when entries of the
// saved table were left out.
void ApplyFinalMtrrs(const EFI_PEI_SERVICES** PeiServices, MP_SERVICES_CONTEXT* Context, UINT32 SavedTable,
                     BOOLEAN WaitEach);
