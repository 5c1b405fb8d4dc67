// Finds the PEI modules of a firmware volume and runs each in place, as a
// dispatcher does: the PE32 section's image must be linked at the address it
// occupies in flash, and its entry point is called with the file handle and
// the PEI services.
#pragma once

#include "platform/pei_services.h"

// Returns the number of modules run; problems are recorded as failures.
UINT32 DispatchVolume(UINT32 volumeBase, const EFI_PEI_SERVICES** services);
