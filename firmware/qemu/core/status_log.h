// ReportStatusCode: every code goes on the report as it is reported
// ("@procinit status ..."), numbered in order, with its extended data.
#pragma once

#include "platform/pei_services.h"

void LogStatusCode(UINT32 type, UINT32 value, UINT32 instance, const EFI_GUID* callerId,
                   const EFI_STATUS_CODE_DATA* data);
