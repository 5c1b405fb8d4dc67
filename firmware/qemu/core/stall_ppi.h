// EFI_PEI_STALL_PPI on the ACPI power-management timer (PMBASE + 8), a
// 24-bit counter running at 3.579545 MHz.
#pragma once

#include "platform/pei_services.h"

extern const EFI_PEI_PPI_DESCRIPTOR gStallPpiDescriptor;
// Calls and microseconds stalled, for the report (a stall is too frequent
// to trace one by one).
UINT32 StallCallCount();
UINT64 StallMicroseconds();
// The PM timer's 24-bit count (it wraps: subtract and mask with kPmTimerMask).
constexpr UINT32 kPmTimerMask = 0x00FFFFFF;
constexpr UINT32 kPmTimerHz = 3579545;
UINT32 ReadPmTimer();
// The same wait for the core's own use, not counted as the module's.
void CoreWait(UINT32 microseconds);
