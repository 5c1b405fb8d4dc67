#include "entry/end_of_pei_callback.h"

#include "platform/module_guids.h"

const EFI_PEI_NOTIFY_DESCRIPTOR gEndOfPeiNotifyDescriptor = {
    EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &gEndOfPeiPhasePpiGuid,
    CpuEndOfPeiCallback};

EFI_STATUS CpuEndOfPeiCallback(const EFI_PEI_SERVICES** PeiServices,
                               const EFI_PEI_NOTIFY_DESCRIPTOR* /*NotifyDescriptor*/, void* /*Ppi*/) {
  const EFI_PEI_SERVICES* services = Services(PeiServices);
  // Everything the callback works on reaches it through the module's private
  // PPI; the entry's frame is long gone.
  void* privatePpi = nullptr;
  services->LocatePpi(PeiServices, &gCpuPrivatePpiGuid, 0, nullptr, &privatePpi);
  UINT32 bootMode = 0;
  services->GetBootMode(PeiServices, &bootMode);
  // Without the private PPI there is no MP context to park and no saved state
  // to apply: nothing of this module can be finished, and the boot goes on.
  if (privatePpi == nullptr) return EFI_SUCCESS;
  return EFI_SUCCESS;
}
