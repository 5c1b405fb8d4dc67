/*
 * Turns the policy's C-state choices and the sub-state counts of CPUID leaf 5 into MSR settings,
 * with family and stepping deciding the response limits and the lock.
 */
#include "arch/access.h"
#include "features/power_management.h"
#include "features/power_registers.h"
#include "lib/cpu_queries.h"
#include "lib/register_access.h"
#include "policy/cpu_policy.h"

namespace {

constexpr UINT32 kEnhancedC1 = 1u << 1;  // MSR 0x1FC
constexpr UINT32 kCStateBase = 0x6000400;            // bits 10, 25 and 26
constexpr UINT32 kCStateLock = 0x8000;               // bit 15
constexpr UINT32 kCStateLockAndDemotion = 0x18008000;  // bits 15, 27 and 28

// The interrupt-response limits of the package C-states 3, 6 and 7.
constexpr UINT32 kResponseLimits[] = {0x8850, 0x8868, 0x886D};

UINT32 PackageCStateCode(UINT8 Limit) {
  switch (Limit) {
    case 0:
      return 0;
    case 1:
      return 1;
    case 3:
      return 2;
    case 6:
      return 3;
    case 7:
      return 4;
    default:
      return 7;  // no limit
  }
}

}  // namespace

void ProgramCStates(const CPU_POLICY* Policy) {
  const UINT32 fullSignature = GetProcessorSignature();
  const UINT32 family = SignatureFamily(fullSignature);
  const UINT32 stepping = fullSignature & 0xF;
  UINT32 eax = 0, ebx = 0, ecx = 0, mwait = 0;
  Cpuid(5, &eax, &ebx, &ecx, &mwait);

  // EDX bits 7:4 count the C1 sub-states; with fewer than two there is no enhanced C1 to switch.
  if (((mwait >> 4) & 0xF) > 1) {
    if (EnhancedC1Enable(Policy) != 0)
      MsrAndThenOr(MSR_POWER_CTL, kEnhancedC1, 0, ~0u, ~0u);
    else
      MsrAndThenOr(MSR_POWER_CTL, 0, 0, ~kEnhancedC1, ~0u);
  }

  const bool powerLimitFamily = IsPowerLimitFamily(family);
  if (powerLimitFamily)
    for (UINT32 i = 0; i < 3; ++i) MsrAndThenOr(MSR_PKGC3_IRTL + i, kResponseLimits[i], 0, ~0x1FFu, 0x0FFFFFFFu);

  UINT32 value = PackageCStateCode(PackageCStateLimit(Policy)) | kCStateBase;
  // Power-limit families up to stepping 4, except 0x206D0, get no lock bit here.
  if (!powerLimitFamily)
    value |= kCStateLock;
  else if (stepping > 4 || family == kFamily206D0)
    value |= kCStateLockAndDemotion;
  // Bits 2:0 are cleared first so an old limit cannot mix with the new one: limit 6 gives code 3,
  // ORed in as 0x6000403 before any lock bits.
  MsrAndThenOr(MSR_PKG_CST_CONFIG, value, 0, ~7u, ~0u);

  // The higher field wins: nonzero bits 19:16 give range 2, and 0x20414 is written.
  const UINT32 range = ((mwait >> 16) & 0xF) != 0 ? 2 : ((mwait >> 12) & 0xF) != 0 ? 1 : 0;
  WriteMsr64(MSR_IO_CAPTURE_BASE, (range << 16) + 0x414);
}
