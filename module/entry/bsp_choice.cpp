// The choice of the BSP: the processor with the fewest features runs the rest
// of the boot, so that nothing the firmware does later relies on a feature
// some processor lacks.
#include "entry/cpu_init_context.h"
#include "entry/entry_steps.h"
#include "lib/status_codes.h"
#include "mp/mp_services.h"
#include "platform/cpu_info_hob.h"
#include "policy/cpu_policy.h"

void ChooseBsp(const EFI_PEI_SERVICES** PeiServices, const EFI_PEI_STALL_PPI* StallPpi, CPU_INIT_CONTEXT* Context,
               UINT32 LeastFeatured, CPU_INFO_HOB* CpuInfoHob) {
  MP_SERVICES_CONTEXT* mp = Context->MpContext;
  UINT32 candidate = LeastFeatured;
  UINT32 named = 0;
  if (PolicySelectsBsp(Context->Policy, &named) != kFalse) candidate = named;
  // Only numbered processors can take the role.
  if (mp == nullptr || mp->CpuData == 0) return;
  if (candidate >= MpGetCpuCount(mp) || candidate == MpGetBspIndex(mp)) return;

  ReportCode(PeiServices, kCodeBspSelection);
  if (CpuInfoHob != nullptr) CpuInfoHob->BspIndex = static_cast<UINT8>(candidate);
  MpSwitchBsp(PeiServices, StallPpi, mp, candidate);
  // Now on the new BSP. The byte names whoever holds the role in the end.
  if (CpuInfoHob != nullptr) CpuInfoHob->BspIndex = static_cast<UINT8>(MpGetBspIndex(mp));
}
