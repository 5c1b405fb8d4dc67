// The prefetcher switches of MSR 0x1A4, set inside the MTRR window.
#pragma once

#include "platform/types.h"

constexpr UINT32 MSR_PREFETCH_CONTROL = 0x1A4;

// An AP_PROCEDURE; Policy is the address of the CPU_POLICY, 0 for none.
// Sets (never clears) bit 0 when HwPrefetcherEnable is 0, bit 1 when
// AdjacentLinePrefetchEnable is 0, and on signature 0x206C0 bit 2 when
// DataPrefetcherEnable is 0 and bit 6 when the stepping is not 0 and
// Prefetcher6Enable is 0; the register is written back once.
void ProgramPrefetchers(UINT32 CpuNumber, UINT32 Policy);
