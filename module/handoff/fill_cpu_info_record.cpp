#include "arch/access.h"
#include "handoff/cpu_info_hob.h"
#include "lib/cpu_queries.h"
#include "lib/msr_index.h"
#include "mp/local_apic_registers.h"
#include "mp/mp_services.h"
#include "policy/cpu_policy.h"

namespace {

constexpr UINT32 kCpuidEcxPStateControl = 1u << 7;
constexpr UINT32 kLeaf6EaxTurbo = 1u << 1;
// More selectable ratios than this and the ratios are offered in steps of 2.
constexpr UINT32 kRatiosInSingleSteps = 16;

// What the MP services recorded at wake-up. Without numbered processors they
// keep no record, and nothing failed that the module could tell.
UINT32 WakeUpBist(const MP_SERVICES_CONTEXT* Mp, UINT32 CpuNumber) {
  if (Mp == nullptr || Mp->CpuData == 0) return 0;
  return MpGetCpuBist(Mp, CpuNumber);
}

}  // namespace

void FillCpuInfoRecord(UINT32 CpuNumber, const CPU_INIT_CONTEXT* Context) {
  if (Context->CpuInfoRecords == nullptr) return;
  CPU_INFO_RECORD* record = Context->CpuInfoRecords + CpuNumber;

  const UINT64 platformInfo = ReadMsr64(MSR_PLATFORM_INFO);
  UINT32 eax = 0, ebx = 0, ecx = 0, edx = 0;
  Cpuid(1, &eax, &ebx, &ecx, &edx);

  record->Present = 1;
  record->Reserved01 = 0;

  UINT8 maxRatio = static_cast<UINT8>(platformInfo >> 8);
  const UINT8 minRatio = static_cast<UINT8>(platformInfo >> 40);
  const UINT8 flexRatio = FlexRatio(Context->Policy);
  if (flexRatio != 0) maxRatio = flexRatio;
  record->MaxNonTurboRatio = maxRatio;
  record->MinRatio = minRatio;

  UINT32 leaf6Eax = 0, leaf6Ebx = 0, leaf6Ecx = 0, leaf6Edx = 0;
  Cpuid(6, &leaf6Eax, &leaf6Ebx, &leaf6Ecx, &leaf6Edx);
  // Unsigned: a minimum above the maximum wraps and counts as many ratios.
  UINT32 ratios = UINT32{maxRatio} - UINT32{minRatio} + 1;
  if ((leaf6Eax & kLeaf6EaxTurbo) != 0) ++ratios;
  record->RatioStep = ratios > kRatiosInSingleSteps ? 2 : 1;

  record->Reserved1C = 0;
  record->Reserved1D = 0;
  record->Signature = eax;
  record->Stepping = eax & 0xF;
  record->FeatureFlags = UINT64{ecx} << 32 | edx;
  record->Bist = WakeUpBist(Context->MpContext, CpuNumber);
  record->PStateControl = (ecx & kCpuidEcxPStateControl) != 0 ? 1 : 0;

  if (IsX2ApicMode()) {
    record->ApicId = static_cast<UINT16>(ReadMsr64(MSR_X2APIC_ID));
    record->ApicVersion = static_cast<UINT8>(ReadMsr64(MSR_X2APIC_VERSION));
  } else {
    record->ApicId = static_cast<UINT16>(MmioRead32(kApicIdRegister) >> 24);
    record->ApicVersion = static_cast<UINT8>(MmioRead32(kApicVersionRegister));
  }
}
