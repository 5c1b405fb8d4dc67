// The processors' self-test results in CPU_INFO_HOB, and their reports.
#pragma once

#include "mp/mp_context.h"
#include "platform/cpu_info_hob.h"
#include "platform/pei_services.h"

// The platform's CPU_BIST_PPI lists at most this many pairs that the module
// reads; a count beyond it is taken as a damaged list and read that far.
constexpr UINT32 kMaxBistPairs = 1024;

// Overwrites the records' Bist with the platform's CPU_BIST_PPI where that
// lists the processor (pairs for APIC IDs no processor has are skipped); on
// the family 0x106A0 a BIST of 4 then counts as a pass. Nothing without a HOB.
void CollectBistResults(const EFI_PEI_SERVICES** PeiServices, const MP_SERVICES_CONTEXT* MpContext,
                        CPU_INFO_HOB* CpuInfoHob);

// One self-test status code per record whose Bist is not 0, instance = the
// low 8 bits of its APIC ID, with the Bist as CPU_BIST_STATUS_DATA.
void ReportBistFailures(const EFI_PEI_SERVICES** PeiServices, const CPU_INFO_HOB* CpuInfoHob, UINT32 CpuCount);
