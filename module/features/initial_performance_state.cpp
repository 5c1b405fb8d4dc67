#include "arch/access.h"
#include "entry/cpu_init_context.h"
#include "features/power_management.h"
#include "features/power_registers.h"
#include "lib/cpu_queries.h"
#include "platform/cpu_info_hob.h"
#include "policy/cpu_policy.h"
#include "policy/setup_layout.h"

namespace {

// A cap below the ratio lowers it, but never below the minimum ratio.
UINT8 Capped(UINT8 Ratio, UINT8 Cap, UINT8 Minimum) {
  if (Cap >= Ratio) return Ratio;
  return Cap >= Minimum ? Cap : Minimum;
}

// Two Setup bytes read as they are stored; 0 without a policy.
UINT8 RawSetupByte(const CPU_POLICY* Policy, UINT32 Offset) {
  return Policy != nullptr && Policy->SetupBuffer != nullptr ? Policy->SetupBuffer[Offset] : 0;
}

}  // namespace

void SetInitialPerformanceState(UINT32 CpuNumber, UINT32 ContextAddress) {
  const auto* context = U32ToPointer<const CPU_INIT_CONTEXT>(ContextAddress);
  // Without CPU_INFO_HOB nothing says what the processor may be asked for.
  if (context->CpuInfoRecords == nullptr) return;
  const CPU_INFO_RECORD* record = context->CpuInfoRecords + CpuNumber;
  const CPU_POLICY* policy = context->Policy;

  UINT8 ratio = record->MaxNonTurboRatio;
  const UINT8 minimum = record->MinRatio;
  ratio = Capped(ratio, InitialRatioCapA(policy), minimum);
  ratio = Capped(ratio, InitialRatioCapB(policy), minimum);
  if (record->PStateControl == 0) return;

  if (!IsPowerLimitFamily(SignatureFamily(GetProcessorSignature()))) {
    WriteMsr64(MSR_PERF_CTL, ratio);
    return;
  }
  // These families start at the 1-core turbo ratio when the user asked for
  // custom turbo without a non-turbo start.
  UINT32 request = UINT32{ratio} << 8;
  if (RawSetupByte(policy, setup::InitialRatioNonTurbo) == 0 && RawSetupByte(policy, setup::CustomTurbo) == 1)
    request = (static_cast<UINT32>(ReadMsr64(MSR_TURBO_RATIO_LIMIT)) & 0xFF) << 8;
  WriteMsr64(MSR_PERF_CTL, request);
}
