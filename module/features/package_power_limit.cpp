#include "arch/access.h"
#include "features/power_management.h"
#include "features/power_registers.h"
#include "lib/cpu_queries.h"
#include "policy/cpu_policy.h"

namespace {

constexpr UINT32 kLimitMask = 0x7FFF;     // bits 14:0 of either half
constexpr UINT32 kLimitEnable = 0x8000;   // bit 15 of either half
constexpr UINT32 kPackageLock = 1u << 31;  // bit 63, in the high half

// A limit kept within the package's range; the minimum wins over the maximum.
UINT32 Clamped(UINT32 Limit, UINT32 Minimum, UINT32 Maximum) {
  if (Maximum != 0 && Limit > Maximum) Limit = Maximum;
  if (Minimum != 0 && Limit < Minimum) Limit = Minimum;
  return Limit;
}

UINT32 HighestBit(UINT32 Value) {
  UINT32 bit = 0;
  while (Value >>= 1) ++bit;
  return bit;
}

}  // namespace

void ProgramPackagePowerLimit(UINT32 /*CpuNumber*/, UINT32 PolicyAddress) {
  if (!IsPowerLimitProgrammable()) return;
  const auto* policy = U32ToPointer<const CPU_POLICY>(PolicyAddress);
  const UINT32 timeUnit = static_cast<UINT32>(ReadMsr64(MSR_POWER_UNIT) >> 16) & 0xF;
  const UINT64 info = ReadMsr64(MSR_PKG_POWER_INFO);
  const UINT32 tdp = static_cast<UINT32>(info) & kLimitMask;
  const UINT32 minimum = static_cast<UINT32>(info >> 16) & kLimitMask;
  const UINT32 maximum = static_cast<UINT32>(info >> 32) & kLimitMask;
  const UINT64 limit = ReadMsr64(MSR_PKG_POWER_LIMIT);
  UINT32 lo = static_cast<UINT32>(limit);
  UINT32 hi = static_cast<UINT32>(limit >> 32);

  UINT32 l1 = PackagePowerLimit1(policy);
  UINT32 l2 = PackagePowerLimit2(policy);
  const UINT32 window = UINT32{PackagePowerLimit1Window(policy)} << timeUnit;

  // The short-duration limit defaults to 125 % of the design power, cut to
  // its field so that it never reaches the enable or the lock.
  hi = (hi & 0xFFFF8000u) | ((tdp * 5 / 4) & kLimitMask);
  lo = (lo & 0xFF15FFFFu) | 0x140000;  // long-duration window 0001010b

  l1 &= kLimitMask;
  if (l1 != 0) lo = (lo & 0xFFFF8000u) | Clamped(l1, minimum, maximum) | kLimitEnable;

  // The window field holds 2^y × (1 + z/4) time units: y in bits 21:17, z in
  // bits 23:22, rounded down.
  if (window >= 2) {
    const UINT32 y = HighestBit(window);
    const UINT32 z = y >= 2 ? (window >> (y - 2)) & 3 : 0;
    lo = (lo & 0xFF01FFFFu) | (y + 32 * z) << 17;
  }

  l2 &= kLimitMask;
  if (l2 != 0) hi = (hi & 0xFFFF8000u) | Clamped(l2, minimum, maximum) | kLimitEnable;
  hi |= kPackageLock;
  WriteMsr64(MSR_PKG_POWER_LIMIT, UINT64{hi} << 32 | lo);
}
