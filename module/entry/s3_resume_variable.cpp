/*
 * Fetches a 32-bit value from a variable and turns every failure into a report and a 0.
 */
#include "entry/entry_steps.h"
#include "lib/status_codes.h"
#include "platform/module_guids.h"

UINT32 ReadCpuS3ResumeVariable(const EFI_PEI_SERVICES** PeiServices,
                               const EFI_PEI_READ_ONLY_VARIABLE_PPI* VariablePpi) {
  UINT32 data = 0;
  UINTN size = sizeof(data);
  // Starting from an error sends an absent PPI down the same path as a failed read.
  EFI_STATUS status = EFI_NOT_FOUND;
  if (VariablePpi != nullptr) {
    status = VariablePpi->GetVariable(PeiServices, kCpuS3ResumeVariableName, &gCpuS3ResumeVariableGuid, nullptr,
                                      &size, &data);
  }
  if (EfiError(status)) {
    ReportCode(PeiServices, kCodeS3ResumeDataMissing);
    return 0;
  }
  return data;
}
