/*
 * Sends status codes through the PEI services; a missing service goes out as one fixed code whose
 * instance names it.
 */
#include "lib/status_codes.h"

void ReportCode(const EFI_PEI_SERVICES** PeiServices, StatusCode Code, UINT32 Instance) {
  Services(PeiServices)->ReportStatusCode(PeiServices, Code.Type, Code.Value, Instance, nullptr, nullptr);
}

void ReportMissingService(const EFI_PEI_SERVICES** PeiServices, MissingService What) {
  ReportCode(PeiServices, kCodeServiceMissing, static_cast<UINT32>(What));
}
