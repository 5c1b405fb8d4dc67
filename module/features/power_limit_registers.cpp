// The power and current limits from the policy, on the processors whose
// limits can be programmed (MSR 0xCE bit 29). The package, plane and current
// limit registers exist on the power-limit families only; the older families
// carry one turbo power and one turbo current limit in MSR 0x1AC.
#include "arch/access.h"
#include "features/power_management.h"
#include "features/power_registers.h"
#include "lib/cpu_queries.h"
#include "lib/register_access.h"
#include "policy/cpu_policy.h"

namespace {

constexpr UINT32 kPlane0Enable = 1u << 15;
constexpr UINT32 kPlane0WindowMask = 0x7F;    // bits 23:17
constexpr UINT32 kPlane0LimitMask = 0x7FFF;   // bits 14:0
constexpr UINT32 kPackageLimit2Enable = 1u << 15;  // bit 47, in the high half
// ORed into the current limits on the families with a second plane.
constexpr UINT32 kPlane0CurrentBits = 0x380;
constexpr UINT32 kPlane1CurrentBits = 0x118;

bool HasSecondPlaneCurrentLimit(UINT32 Family) { return Family == kFamily206A0 || Family == kFamily306A0; }

}  // namespace

void ProgramPlane0PowerLimit(const CPU_POLICY* Policy) {
  if (Plane0PowerLimitEnable(Policy) == 0) return;
  // Settings wider than their fields are cut to them, so that they never
  // reach the enable, the lock or a reserved bit.
  const UINT32 window = (Plane0PowerLimitWindow(Policy) & kPlane0WindowMask) << 17;
  const UINT32 limit = Plane0PowerLimit(Policy) & kPlane0LimitMask;
  WriteMsr64(MSR_PP0_POWER_LIMIT, window | limit | kPlane0Enable | kLimitLock);
}

void SetPackagePowerLimit2Enable(const CPU_POLICY* Policy) {
  if (PackagePowerLimit2Enable(Policy) != 0)
    MsrAndThenOr(MSR_PKG_POWER_LIMIT, 0, kPackageLimit2Enable, ~0u, ~0u);
  else
    MsrAndThenOr(MSR_PKG_POWER_LIMIT, 0, 0, ~0u, ~kPackageLimit2Enable);
}

void ProgramCurrentLimits(const CPU_POLICY* Policy) {
  const UINT16 plane0 = Plane0CurrentLimit(Policy);
  if (plane0 == 0) return;
  // The registers are the package's and every thread runs this at once. A
  // thread's plain write may land between another thread's read and write
  // of the OR that follows, and that stale write then takes the bits away
  // for good; so the plain write carries them already and the ORs after it
  // change nothing.
  const bool secondPlane = HasSecondPlaneCurrentLimit(SignatureFamily(GetProcessorSignature()));
  WriteMsr64(MSR_PP0_CURRENT_LIMIT, plane0 | kLimitLock | (secondPlane ? kPlane0CurrentBits : 0));
  const UINT16 plane1 = Plane1CurrentLimit(Policy);
  if (plane1 != 0) WriteMsr64(MSR_PP1_CURRENT_LIMIT, plane1 | kLimitLock | (secondPlane ? kPlane1CurrentBits : 0));
}

void ProgramTurboPowerCurrentLimits(const CPU_POLICY* Policy) {
  UINT64 value = ReadMsr64(MSR_TURBO_POWER_CURRENT_LIMIT);
  // Both limits count in eighths.
  const UINT64 current = UINT64{TurboCurrentLimitAmps(Policy)} * 8;
  const UINT64 power = UINT64{TurboPowerLimitWatts(Policy)} * 8;
  if (current != 0) value = (value & ~UINT64{0xFFFF0000}) | current << 16 | UINT64{1} << 31;
  if (power != 0) value = (value & ~UINT64{0xFFFF}) | power | UINT64{1} << 15;
  WriteMsr64(MSR_TURBO_POWER_CURRENT_LIMIT, value);
}

void ProgramPowerLimitRegisters(const CPU_POLICY* Policy) {
  const UINT32 family = SignatureFamily(GetProcessorSignature());
  const bool powerLimitFamily = IsPowerLimitFamily(family);
  if (IsPowerLimitProgrammable()) {
    if (powerLimitFamily) {
      ProgramPlane0PowerLimit(Policy);
      SetPackagePowerLimit2Enable(Policy);
      ProgramCurrentLimits(Policy);
      MsrAndThenOr(MSR_PP0_POWER_LIMIT, kLimitLock, 0, ~0u, ~0u);
      if (family == kFamily206A0) MsrAndThenOr(MSR_PP1_POWER_LIMIT, kLimitLock, 0, ~0u, ~0u);
    } else {
      ProgramTurboPowerCurrentLimits(Policy);
    }
  }
  if (HasSecondPlaneCurrentLimit(family)) {
    MsrAndThenOr(MSR_PP0_CURRENT_LIMIT, kPlane0CurrentBits, 0, ~0u, ~0u);
    MsrAndThenOr(MSR_PP1_CURRENT_LIMIT, kPlane1CurrentBits, 0, ~0u, ~0u);
  }
  if (powerLimitFamily) {
    MsrAndThenOr(MSR_PP0_CURRENT_LIMIT, kLimitLock, 0, ~0u, ~0u);
    if (HasSecondPlaneCurrentLimit(family)) MsrAndThenOr(MSR_PP1_CURRENT_LIMIT, kLimitLock, 0, ~0u, ~0u);
  }
}
