#include "core/stall_ppi.h"

#include "core/chipset_q35.h"
#include "core/cpu_io.h"
#include "platform/module_guids.h"

namespace {

// Ticks per millisecond, rounded up: a stall never ends early.
constexpr UINT32 kTicksPerMillisecond = 3580;

UINT32 gCalls = 0;
UINT64 gMicroseconds = 0;

// Waits for ticks (below half the counter's period, so a wrap is seen).
void WaitTicks(UINT32 ticks) {
  UINT32 start = ReadPmTimer();
  while (((ReadPmTimer() - start) & kPmTimerMask) < ticks) __asm__ __volatile__("pause");
}

EFI_STATUS Stall(const EFI_PEI_SERVICES**, const EFI_PEI_STALL_PPI*, UINTN microseconds) {
  ++gCalls;
  gMicroseconds += microseconds;
  CoreWait(microseconds);
  return EFI_SUCCESS;
}

EFI_PEI_STALL_PPI gStallPpi = {1, Stall};

}  // namespace

const EFI_PEI_PPI_DESCRIPTOR gStallPpiDescriptor = {
    EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &gPeiStallPpiGuid,
    &gStallPpi};

UINT32 ReadPmTimer() { return cpu::In32(kPmTimerPort) & kPmTimerMask; }

void CoreWait(UINT32 microseconds) {
  for (UINT32 ms = microseconds / 1000; ms > 0; --ms) WaitTicks(kTicksPerMillisecond);
  UINT32 rest = microseconds % 1000;
  WaitTicks((rest * kTicksPerMillisecond + 999) / 1000);
}

UINT32 StallCallCount() { return gCalls; }
UINT64 StallMicroseconds() { return gMicroseconds; }
