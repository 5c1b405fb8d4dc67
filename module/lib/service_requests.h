// The two requests of the entry that may fail and must then be reported:
// locating a PPI the sequence needs, and pool memory. Each reports the
// missing service once, as the 0x03038009 code, and answers null; the caller
// goes on without it.
#pragma once

#include "lib/status_codes.h"
#include "platform/pei_services.h"

void* LocateRequiredPpi(const EFI_PEI_SERVICES** PeiServices, const EFI_GUID* Guid, MissingService What);
void* AllocatePoolOrReport(const EFI_PEI_SERVICES** PeiServices, UINTN Size);
