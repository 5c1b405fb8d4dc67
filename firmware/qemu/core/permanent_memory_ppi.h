// EFI_PEI_PERMANENT_MEMORY_INSTALLED_PPI, which a PEI Foundation installs
// once the permanent memory of the PEI phase is in place (here: once
// PeiMemoryInit has laid out the HOB list and the pages). A module whose
// dependency expression names it runs only in permanent memory. The PPI
// carries no interface.
#pragma once

#include "platform/pei_services.h"

extern const EFI_GUID gPermanentMemoryInstalledPpiGuid;
extern const EFI_PEI_PPI_DESCRIPTOR gPermanentMemoryPpiDescriptor;
