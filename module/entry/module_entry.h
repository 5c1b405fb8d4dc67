// The module's entry point, called once per boot by the PEI Foundation on the
// boot-strap processor after permanent memory is installed.
#pragma once

#include "platform/pei_services.h"

extern "C" EFI_STATUS _ModuleEntryPoint(const void* FileHandle, const EFI_PEI_SERVICES** PeiServices);
