#include "arch/access.h"
#include "features/power_management.h"
#include "features/power_registers.h"
#include "lib/cmos.h"
#include "lib/cpu_queries.h"
#include "lib/msr_index.h"
#include "policy/cpu_policy.h"

namespace {

enum TurboMode : UINT8 { kTurboAutomatic = 0, kTurboOverclocking = 1, kTurboManual = 2 };
constexpr UINT8 kOverclockingRatio = 0x39;

// How many of the eight limits the enabled cores give meaning to.
UINT32 LimitsInUse(UINT32 Cores) { return Cores > 6 ? 8 : Cores > 4 ? 6 : 4; }

UINT8 LimitByte(UINT64 Limits, UINT32 k) { return static_cast<UINT8>(Limits >> (8 * k)); }

}  // namespace

void ProgramTurboRatioLimits(const CPU_POLICY* Policy, volatile UINT32* CmosLock) {
  const UINT8 base = static_cast<UINT8>(ReadMsr64(MSR_PLATFORM_INFO) >> 8);
  UINT8 r[8] = {TurboRatioLimit1(Policy), TurboRatioLimit2(Policy), TurboRatioLimit3(Policy), TurboRatioLimit4(Policy),
                TurboRatioLimit5(Policy), TurboRatioLimit6(Policy), TurboRatioLimit7(Policy), TurboRatioLimit8(Policy)};
  const UINT32 inUse = LimitsInUse(GetEnabledCoreCount());

  switch (TurboRatioMode(Policy)) {
    case kTurboAutomatic:
      // The hardware's limits stay; the 1-core limit is kept once, for the
      // overclocking modes of later boots.
      for (UINT8& ratio : r) ratio = 0;
      CmosWriteIfZero(CmosLock, kCmosSavedTurboRatio, LimitByte(ReadMsr64(MSR_TURBO_RATIO_LIMIT), 0));
      break;
    case kTurboOverclocking:
      for (UINT8& ratio : r) ratio = kOverclockingRatio;
      break;
    case kTurboManual: {
      const UINT64 limits = ReadMsr64(MSR_TURBO_RATIO_LIMIT);
      for (UINT32 k = 0; k < inUse; ++k)
        if (r[k] == 0) r[k] = LimitByte(limits, k);
      break;
    }
    default:
      break;  // no policy, or a mode of its own: the settings as they are
  }

  bool anySet = false;
  for (UINT32 k = 0; k < inUse; ++k) anySet = anySet || r[k] != 0;
  if (!anySet) return;
  // Every limit from 2 active cores on lies between the base ratio and the
  // 1-core limit; a set that does not is not written at all.
  for (UINT32 k = 1; k < inUse; ++k)
    if (r[k] > r[0] || r[k] < base) return;

  UINT64 limits = 0;
  for (UINT32 k = 0; k < inUse; ++k) limits |= UINT64{r[k]} << (8 * k);
  WriteMsr64(MSR_TURBO_RATIO_LIMIT, limits);
}
