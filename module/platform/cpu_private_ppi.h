// CPU_PRIVATE_PPI: how the module's End-of-PEI callback finds the MP context,
// the policy and the S3 data again after the entry has returned.
#pragma once

#include "platform/types.h"

struct MP_SERVICES_CONTEXT;
struct CPU_POLICY;
struct CPU_INFO_HOB;

struct CPU_PRIVATE_PPI {
  MP_SERVICES_CONTEXT* MpContext;
  CPU_POLICY* Policy;       // null when the setup variables could not be read
  UINT32 S3ResumeData;      // the CpuS3Resume value on an S3 resume, else 0
  CPU_INFO_HOB* CpuInfoHob; // null when the HOB could not be created
  UINT8 WaitEach;           // the callback runs its per-processor work one at a time
};
static_assert(sizeof(CPU_PRIVATE_PPI) == 0x14);
static_assert(offsetof(CPU_PRIVATE_PPI, MpContext) == 0x00);
static_assert(offsetof(CPU_PRIVATE_PPI, Policy) == 0x04);
static_assert(offsetof(CPU_PRIVATE_PPI, S3ResumeData) == 0x08);
static_assert(offsetof(CPU_PRIVATE_PPI, CpuInfoHob) == 0x0C);
static_assert(offsetof(CPU_PRIVATE_PPI, WaitEach) == 0x10);
