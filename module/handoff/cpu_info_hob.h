// CPU_INFO_HOB: created once per boot, filled by every processor for itself.
#pragma once

#include "entry/cpu_init_context.h"
#include "platform/cpu_info_hob.h"
#include "platform/pei_services.h"

// Creates the HOB for CpuCount processors with every record not yet
// present. Null, reported as a failed service, when CreateHob fails; every
// reader of the HOB copes with its absence.
CPU_INFO_HOB* CreateCpuInfoHob(const EFI_PEI_SERVICES** PeiServices, UINT8 CpuCount);

// Fills record CpuNumber from the calling processor (run by each processor
// for itself). Does nothing when the context holds no records.
void FillCpuInfoRecord(UINT32 CpuNumber, const CPU_INIT_CONTEXT* Context);
