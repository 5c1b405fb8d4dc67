/*
 * Copies the turbo and power limits now in the processor's registers into a GUID HOB, for code
 * that runs later. The single function creates the HOB, stamps its GUID, stores the turbo ratios
 * and then fills the limits in one of two layouts chosen by processor family; LimitKind tells a
 * reader which one. It changes no register.
 */
#include "arch/access.h"
#include "features/power_management.h"
#include "features/power_registers.h"
#include "lib/base_memory.h"
#include "lib/cpu_queries.h"
#include "lib/status_codes.h"
#include "platform/cpu_power_mgmt_hob.h"
#include "platform/module_guids.h"

namespace {

// Older processors count both turbo limits in eighths.
constexpr UINT8 kEighths = 3;

}  // namespace

void BuildPowerMgmtHob(const EFI_PEI_SERVICES** PeiServices) {
  if (!IsPowerLimitProgrammable()) return;
  void* created = nullptr;
  EFI_STATUS status = Services(PeiServices)->CreateHob(PeiServices, EFI_HOB_TYPE_GUID_EXTENSION,
                                                       sizeof(CPU_POWER_MGMT_HOB), &created);
  if (EfiError(status) || created == nullptr) {
    ReportMissingService(PeiServices, MissingService::HobCreation);
    return;
  }
  auto* hob = static_cast<CPU_POWER_MGMT_HOB*>(created);
  // CreateHob sets up the generic header only, so the GUID that lets a reader find the HOB is
  // written here.
  CopyMem(reinterpret_cast<UINT8*>(hob) + offsetof(CPU_POWER_MGMT_HOB, Name), &gCpuPowerMgmtHobGuid, sizeof(EFI_GUID));

  const UINT64 turboRatios = ReadMsr64(MSR_TURBO_RATIO_LIMIT);
  for (UINT32 k = 0; k < 6; ++k) hob->TurboRatioLimit[k] = static_cast<UINT8>(turboRatios >> (8 * k));

  const UINT32 family = SignatureFamily(GetProcessorSignature());
  if (!IsPowerLimitFamily(family)) {
    const UINT64 limits = ReadMsr64(MSR_TURBO_POWER_CURRENT_LIMIT);
    hob->LimitKind = 0;
    // Both limits are 15 bits wide, so bit 31 and bit 15 are masked off. A low half of 0x03C002F8
    // gives Limit2 = 960 and Limit1 = 760, which in eighths are 120 and 95.
    hob->Limit2 = static_cast<UINT16>((limits >> 16) & 0x7FFF);
    hob->Limit1 = static_cast<UINT16>(limits & 0x7FFF);
    hob->PowerUnit = kEighths;
    hob->CurrentUnit = kEighths;
    return;
  }
  const UINT64 package = ReadMsr64(MSR_PKG_POWER_LIMIT);
  const UINT64 units = ReadMsr64(MSR_POWER_UNIT);
  const UINT64 flex = ReadMsr64(MSR_FLEX_RATIO);
  hob->LimitKind = 1;
  hob->Limit2 = static_cast<UINT16>((package >> 32) & 0x7FFF);
  hob->Limit1 = static_cast<UINT16>(package & 0x7FFF);
  hob->Limit1Window = static_cast<UINT8>((package >> 17) & 0x7F);
  // The limits stay raw counts, and this exponent scales them: 3 means units of 1/8, as in the
  // older layout.
  hob->PowerUnit = static_cast<UINT8>(units & 0xF);
  hob->TimeUnit = static_cast<UINT8>((units >> 16) & 0xF);
  hob->FlexControlLow = static_cast<UINT8>(flex);
  hob->Plane0Current = static_cast<UINT16>(ReadMsr64(MSR_PP0_CURRENT_LIMIT) & 0xFFF);
  // Reading an MSR the processor lacks raises a fault, so MSR 0x602 is read on these two families
  // only.
  if (family == kFamily206A0 || family == kFamily306A0)
    hob->Plane1Current = static_cast<UINT16>(ReadMsr64(MSR_PP1_CURRENT_LIMIT) & 0xFFF);
}
