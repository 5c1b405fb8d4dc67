// Pieces of the entry sequence that stand on their own.
#pragma once

#include "platform/pei_services.h"

// Reads the 4-byte CpuS3Resume variable: the address of the MTRR table saved
// by the boot before, or 0 (reported) when it cannot be read.
UINT32 ReadCpuS3ResumeVariable(const EFI_PEI_SERVICES** PeiServices,
                               const EFI_PEI_READ_ONLY_VARIABLE_PPI* VariablePpi);

// Builds the 19-entry IDT whose every handler halts with the vector in AL and
// stores the address of its descriptor in *IdtrOut. The table is not loaded.
void InstallS3ExceptionIdt(const EFI_PEI_SERVICES** PeiServices, void** IdtrOut);

// The entry's own copy of "Setup": 0x90D bytes, zero where the stored
// variable is shorter or missing. Null when the pool is exhausted.
UINT8* CopySetupVariable(const EFI_PEI_SERVICES** PeiServices, const EFI_PEI_READ_ONLY_VARIABLE_PPI* VariablePpi);

struct CPU_INIT_CONTEXT;
struct CPU_INFO_HOB;

// Makes the least-featured processor (or one the policy names) the BSP: the
// BSP-selection code, the HOB's BSP byte, then the switch, after which the
// caller runs on the new BSP. Nothing when the candidate is the BSP already.
void ChooseBsp(const EFI_PEI_SERVICES** PeiServices, const EFI_PEI_STALL_PPI* StallPpi, CPU_INIT_CONTEXT* Context,
               UINT32 LeastFeatured, CPU_INFO_HOB* CpuInfoHob);
