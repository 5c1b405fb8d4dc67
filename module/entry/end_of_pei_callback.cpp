// The module's last work in a boot, on the BSP at the end of PEI, long after
// the entry has returned: the S3 work, the final MTRRs, every AP parked.
#include "entry/end_of_pei_callback.h"

#include "entry/final_mtrrs.h"
#include "entry/s3_local_apics.h"
#include "features/power_management.h"
#include "lib/cpu_queries.h"
#include "lib/service_requests.h"
#include "mp/mp_services.h"
#include "platform/cpu_private_ppi.h"
#include "platform/module_guids.h"
#include "policy/cpu_policy.h"

const EFI_PEI_NOTIFY_DESCRIPTOR gEndOfPeiNotifyDescriptor = {
    EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &gEndOfPeiPhasePpiGuid,
    CpuEndOfPeiCallback};

EFI_STATUS CpuEndOfPeiCallback(const EFI_PEI_SERVICES** PeiServices,
                               const EFI_PEI_NOTIFY_DESCRIPTOR* /*NotifyDescriptor*/, void* /*Ppi*/) {
  const EFI_PEI_SERVICES* services = Services(PeiServices);
  const bool powerLimitFamily = IsPowerLimitFamily(SignatureFamily(GetProcessorSignature()));

  // Everything the callback works on reaches it through the module's private
  // PPI; the entry's frame is long gone.
  auto* ppi = static_cast<const CPU_PRIVATE_PPI*>(
      LocateRequiredPpi(PeiServices, &gCpuPrivatePpiGuid, MissingService::CpuPrivatePpi));
  UINT32 bootMode = 0;
  services->GetBootMode(PeiServices, &bootMode);
  // Without it nothing says where the MP context is: the APs stay in their
  // dispatch loop, and nothing else is changed on a guess (reported above).
  if (ppi == nullptr) return EFI_SUCCESS;

  MP_SERVICES_CONTEXT* mp = ppi->MpContext;
  if (bootMode == BOOT_ON_S3_RESUME) {
    if (powerLimitFamily)
      MpRunOnAllCpus(mp, kTrue, ppi->WaitEach, kTrue, ProgramPackagePowerLimit, PointerToU32(ppi->Policy));
    MpRunOnAllCpus(mp, kTrue, ppi->WaitEach, kTrue, SoftDisableApLocalApic, PointerToU32(ppi));
    if (IsX2ApicMode() != kFalse && X2ApicAtHandoff(ppi->Policy) == 0) LeaveX2ApicModeOnAllCpus(mp);
    ApplyFinalMtrrs(PeiServices, mp, ppi->S3ResumeData, kFalse);
  } else {
    // The flash window comes out of the MTRRs.
    ApplyFinalMtrrs(PeiServices, mp, 0, ppi->WaitEach);
  }
  // Every AP halted with interrupts off, and counted, before the next phase.
  MpParkAllAps(mp, kTrue);
  return EFI_SUCCESS;
}
