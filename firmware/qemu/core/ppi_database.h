// Installed PPIs and registered notifications. A callback notification runs
// when its PPI is installed, or at once when the PPI is already there.
#pragma once

#include "platform/pei_services.h"

EFI_STATUS PpiInstall(const EFI_PEI_SERVICES** services, const EFI_PEI_PPI_DESCRIPTOR* list);
EFI_STATUS PpiLocate(const EFI_GUID* guid, UINTN instance, EFI_PEI_PPI_DESCRIPTOR** descriptor, void** ppi);
EFI_STATUS PpiNotify(const EFI_PEI_SERVICES** services, const EFI_PEI_NOTIFY_DESCRIPTOR* list);

// For the report: every installed PPI, in the order of installation.
UINT32 PpiCount();
const EFI_PEI_PPI_DESCRIPTOR* PpiAt(UINT32 index);
