// Every GUID the module names: PPIs it locates, produces or is notified on,
// the variables it reads, the HOBs it creates and the flash file it searches.
#pragma once

#include "platform/guid.h"

extern const EFI_GUID gPeiStallPpiGuid;               // EFI_PEI_STALL_PPI
extern const EFI_GUID gPeiReadOnlyVariablePpiGuid;    // EFI_PEI_READ_ONLY_VARIABLE_PPI
extern const EFI_GUID gEndOfPeiPhasePpiGuid;          // EFI_PEI_END_OF_PEI_PHASE_PPI
extern const EFI_GUID gSetupVariableGuid;             // vendor GUID of "Setup"
extern const EFI_GUID gOcmrSettingsVariableGuid;      // vendor GUID of "VARSTORE_OCMR_SETTINGS_NAME"
extern const EFI_GUID gCpuS3ResumeVariableGuid;       // vendor GUID of "CpuS3Resume"
extern const EFI_GUID gCpuPrivatePpiGuid;             // CPU_PRIVATE_PPI
extern const EFI_GUID gCpuBistPpiGuid;                // CPU_BIST_PPI
extern const EFI_GUID gCpuInfoHobGuid;                // CPU_INFO_HOB
extern const EFI_GUID gCpuPowerMgmtHobGuid;           // CPU_POWER_MGMT_HOB
extern const EFI_GUID gCpuSmmBasesHobGuid;            // CPU_SMM_BASES_HOB
extern const EFI_GUID gCpuBistStatusDataGuid;         // Type of the self-test status code's extended data
extern const EFI_GUID gMicrocodeFileGuid;             // name of the FFS file holding the microcode updates

// UTF-16 variable names, NUL-terminated.
extern const CHAR16 kSetupVariableName[];
extern const CHAR16 kOcmrSettingsVariableName[];
extern const CHAR16 kCpuS3ResumeVariableName[];
