// CPU_PRIVATE_PPI: the entry's results for its own End-of-PEI callback.
#pragma once

#include "entry/cpu_init_context.h"
#include "platform/cpu_info_hob.h"
#include "platform/cpu_private_ppi.h"
#include "platform/pei_services.h"

// Installs the PPI with the MP context, the policy, the S3 data and the HOB
// (which may be null). A failed allocation is reported and nothing is
// installed.
void InstallCpuPrivatePpi(const EFI_PEI_SERVICES** PeiServices, MP_SERVICES_CONTEXT* MpContext,
                          const CPU_INIT_CONTEXT* Context, CPU_INFO_HOB* CpuInfoHob, UINT8 WaitEach);
