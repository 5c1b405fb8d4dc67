// Publishing the SMBASE plan as CPU_SMM_BASES_HOB.
#pragma once

#include "platform/cpu_smm_bases_hob.h"
#include "platform/pei_services.h"
#include "smm/smbase_plan.h"

// Creates the HOB for the plan's processors and copies the GUID and the
// plan into it. Null, reported as a failed service, when CreateHob fails.
CPU_SMM_BASES_HOB* CreateSmmBasesHob(const EFI_PEI_SERVICES** PeiServices, const SMM_BASES_PLAN* Plan);
