// The self-test results: the platform's CPU_BIST_PPI, which the module only
// reads, and the extended data of the self-test status code it reports.
#pragma once

#include "platform/pei_services.h"
#include "platform/types.h"

// CPU_BIST_PPI: a count N, then N pairs.
struct CPU_BIST_PAIR {
  UINT32 ApicId;
  UINT32 Bist;  // 0 means passed
};
static_assert(sizeof(CPU_BIST_PAIR) == 8);

struct CPU_BIST_PPI {
  UINT32 Count;
  // Count CPU_BIST_PAIRs follow.
};
static_assert(sizeof(CPU_BIST_PPI) == 4);

struct CPU_BIST_STATUS_DATA {
  EFI_STATUS_CODE_DATA Header;  // HeaderSize 0x14, Size 4, Type gCpuBistStatusDataGuid
  UINT32 Bist;
};
static_assert(sizeof(CPU_BIST_STATUS_DATA) == 24);
static_assert(offsetof(CPU_BIST_STATUS_DATA, Bist) == 0x14);
