// The module's plan of SMBASEs, read back from its CPU_SMM_BASES_HOB after
// the entry returned. The layout is restated here from the HOB's definition
// on purpose: the core reads the bytes the module wrote, as the later SMM
// phase would, and does not share the module's header.
#pragma once

#include "platform/types.h"

struct SmmBasesPlan {
  UINT32 HobCount;  // HOBs of the GUID in the list (one on every boot)
  UINT32 Address;   // of the first such HOB
  UINT32 HobLength;
  UINT32 SmramBase, SmramSize, FreeSmramBase, FreeSmramSize, ReservedRegionBase, ReservedRegionSize;
  UINT16 NumberOfCpus, BspCpuNumber;
  // The SMBASE of processor number p, SmBase[p], for p below Usable: the
  // entries the HOB's length holds.
  const UINT32* SmBase;
  UINT32 Usable;
};

// Finds the HOB (none: HobCount 0 and Usable 0) and reports it as one
// "smm-bases" line; the plan is kept for the collector.
void ReportSmmBasesHob();
const SmmBasesPlan& SmmPlan();
