// The feature configuration every logical processor carries before the
// operating system sees it, programmed on the calling processor.
#pragma once

#include "platform/types.h"

// An AP_PROCEDURE; Context is the address of the CPU_INIT_CONTEXT. Run on
// every processor at once, the BSP included; it fills the processor's record
// of CPU_INFO_HOB on the way.
void ProcessorThreadInit(UINT32 CpuNumber, UINT32 Context);

// Clears every machine-check bank's status, then enables every bank.
void ProgramMachineCheck();

// Byte of "Setup" (the entry's copy) that turns direct cache access on.
UINT8 DirectCacheAccessEnable(const UINT8* SetupData);
