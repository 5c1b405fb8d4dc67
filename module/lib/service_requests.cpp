#include "lib/service_requests.h"

void* LocateRequiredPpi(const EFI_PEI_SERVICES** PeiServices, const EFI_GUID* Guid, MissingService What) {
  void* ppi = nullptr;
  EFI_STATUS status = Services(PeiServices)->LocatePpi(PeiServices, Guid, 0, nullptr, &ppi);
  // A foundation that reports success but hands back no interface is as
  // good as none.
  if (EfiError(status) || ppi == nullptr) {
    ReportMissingService(PeiServices, What);
    return nullptr;
  }
  return ppi;
}

void* AllocatePoolOrReport(const EFI_PEI_SERVICES** PeiServices, UINTN Size) {
  void* buffer = nullptr;
  EFI_STATUS status = Services(PeiServices)->AllocatePool(PeiServices, Size, &buffer);
  if (EfiError(status) || buffer == nullptr) {
    ReportMissingService(PeiServices, MissingService::PoolAllocation);
    return nullptr;
  }
  return buffer;
}
