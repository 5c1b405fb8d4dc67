// Finds the PEI modules of a firmware volume and runs each in place, as a
// dispatcher does: a module with a dependency expression (a PEI_DEPEX
// section) only once the expression holds over the PPIs installed, one
// without at once; the PE32 section's image must be linked at the address
// it occupies in flash, and its entry point is called with the file handle
// and the PEI services. A malformed expression, or one that never comes to
// hold, fails the boot with a depex line that says so.
#pragma once

#include "platform/pei_services.h"

// Returns the number of modules run; problems are recorded as failures.
UINT32 DispatchVolume(UINT32 volumeBase, const EFI_PEI_SERVICES** services);
