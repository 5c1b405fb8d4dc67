// Read-modify-write of MSRs and memory-mapped registers, and the spin wait.
#pragma once

#include "platform/types.h"

// low = (low AND AndLow) OR OrLow, high likewise; the AND comes first.
void MsrAndThenOr(UINT32 Index, UINT32 OrLow, UINT32 OrHigh, UINT32 AndLow, UINT32 AndHigh);
// Note the order: the OR value before the AND mask.
void MmioAndThenOr32(UINT32 Address, UINT32 OrValue, UINT32 AndMask);
// Reads the word, pauses, and repeats until the word read was 0. No time-out.
void SpinUntilZero(const volatile UINT32* Address);
