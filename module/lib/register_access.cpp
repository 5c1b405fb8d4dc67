/*
 * Updates MSRs and memory-mapped registers by a read and a separate write, not one atomic step,
 * and waits on a word in memory.
 */
#include "lib/register_access.h"

#include "arch/access.h"

void MsrAndThenOr(UINT32 Index, UINT32 OrLow, UINT32 OrHigh, UINT32 AndLow, UINT32 AndHigh) {
  UINT64 value = ReadMsr64(Index);
  // A bit cleared by AndLow but set in OrLow ends up set.
  UINT32 low = (static_cast<UINT32>(value) & AndLow) | OrLow;
  UINT32 high = (static_cast<UINT32>(value >> 32) & AndHigh) | OrHigh;
  WriteMsr64(Index, (static_cast<UINT64>(high) << 32) | low);
}

void MmioAndThenOr32(UINT32 Address, UINT32 OrValue, UINT32 AndMask) {
  MmioWrite32(Address, (MmioRead32(Address) & AndMask) | OrValue);
}

void SpinUntilZero(const volatile UINT32* Address) {
  for (;;) {
    UINT32 value = AtomicLoad32(Address);
    CpuPause();
    if (value == 0) return;
  }
}
