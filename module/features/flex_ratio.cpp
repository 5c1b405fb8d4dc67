// The flex ratio: a lowered maximum non-turbo ratio that takes effect only
// across a platform reset, so a new one costs exactly one reset. The marker
// in CMOS says that the reset was issued, so the boot after it does not
// reset again even if the ratio still differs.
#include "arch/access.h"
#include "entry/cpu_init_context.h"
#include "features/power_management.h"
#include "features/power_registers.h"
#include "lib/cmos.h"
#include "lib/register_access.h"
#include "policy/cpu_policy.h"

namespace {

constexpr UINT8 kResetPending = 0xFF;
constexpr UINT16 kDelayPort = 0xE1;
constexpr UINT16 kResetControlPort = 0xCF9;
constexpr UINT8 kFullReset = 6;  // reset the CPU, system reset

[[noreturn]] void ResetPlatform() {
  for (UINT32 i = 0; i < 10; ++i) IoWrite8(kDelayPort, 0);
  IoWrite8(kResetControlPort, kFullReset);
  for (;;) CpuPause();
}

}  // namespace

void ApplyFlexRatio(const CPU_POLICY* Policy, volatile UINT32* CmosLock) {
  const UINT8 marker = CmosRead(CmosLock, kCmosFlexResetMarker);
  const UINT8 wanted = FlexRatio(Policy);
  const UINT8 current = static_cast<UINT8>(ReadMsr64(MSR_FLEX_RATIO) >> 8);
  if (current != wanted) {
    MsrAndThenOr(MSR_FLEX_RATIO, UINT32{wanted} << 8, 0, 0xFFFF00FFu, ~0u);
    MsrAndThenOr(MSR_FLEX_RATIO, kFlexRatioEnable, 0, ~0u, ~0u);
    if (marker != kResetPending) {
      CmosWrite(CmosLock, kCmosFlexResetMarker, kResetPending);
      ResetPlatform();
    }
  }
  CmosWrite(CmosLock, kCmosFlexResetMarker, 0);
}

void ApplyFlexRatioOnProcessorZero(UINT32 CpuNumber, UINT32 ContextAddress) {
  auto* context = U32ToPointer<CPU_INIT_CONTEXT>(ContextAddress);
  if (CpuNumber == 0 && FlexRatio(context->Policy) != 0) ApplyFlexRatio(context->Policy, &context->CmosLock);
}
