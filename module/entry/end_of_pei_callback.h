// The module's last work in a boot, called when End of PEI is installed.
#pragma once

#include "platform/pei_services.h"

EFI_STATUS CpuEndOfPeiCallback(const EFI_PEI_SERVICES** PeiServices, const EFI_PEI_NOTIFY_DESCRIPTOR* NotifyDescriptor,
                               void* Ppi);

// The descriptor the entry registers, in the module's constant data.
extern const EFI_PEI_NOTIFY_DESCRIPTOR gEndOfPeiNotifyDescriptor;
