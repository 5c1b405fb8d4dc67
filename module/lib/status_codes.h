// The module's one table of status codes. Codes go out through
// ReportStatusCode with instance 0, no caller ID and no extended data unless
// a row below says otherwise.
#pragma once

#include "platform/pei_services.h"

constexpr UINT32 kStatusProgress = 0x00000001;
constexpr UINT32 kStatusErrorMinor = 0x40000002;
constexpr UINT32 kStatusErrorMajor = 0x80000002;

struct StatusCode {
  UINT32 Type;
  UINT32 Value;
};

// Host processor, initialization begins: first service call of the entry.
constexpr StatusCode kCodeInitBegin = {kStatusProgress, 0x00010000};
// Host processor, no microcode update for the BSP.
constexpr StatusCode kCodeNoMicrocode = {kStatusErrorMinor, 0x0001100D};
// PEI module, code 0x8008: S3 resume and the CpuS3Resume variable unreadable.
constexpr StatusCode kCodeS3ResumeDataMissing = {kStatusErrorMajor, 0x03038008};
// Host processor, application-processor initialization.
constexpr StatusCode kCodeApInit = {kStatusProgress, 0x00011007};
// Host processor, self-test failure: one per processor with a non-zero BIST,
// instance = low 8 bits of its APIC ID, extended data CPU_BIST_STATUS_DATA.
constexpr StatusCode kCodeBistFailure = {kStatusErrorMajor, 0x00011004};
// Host processor, BSP selection: right before a BSP switch.
constexpr StatusCode kCodeBspSelection = {kStatusProgress, 0x00011005};
// Host processor, SMM initialization: start of the SMM base relocation.
constexpr StatusCode kCodeSmmInit = {kStatusProgress, 0x00011008};
// PEI module, code 0x8009: a service the module needs was not there. The
// instance says which (see MissingService); the boot goes on without it.
constexpr StatusCode kCodeServiceMissing = {kStatusErrorMajor, 0x03038009};

// PEI module, code 0x800A: the MTRR table saved for the S3 resume held
// entries that were not written (not MTRRs of the processor, values it would
// refuse, or a table that runs on past what the module may read). Instance:
// how many. Reported once per application; the good entries are written.
constexpr StatusCode kCodeSavedMtrrRefused = {kStatusErrorMajor, 0x0303800A};

enum class MissingService : UINT32 {
  StallPpi = 1,
  ReadOnlyVariablePpi = 2,
  PoolAllocation = 3,
  HobCreation = 4,
  // The module's own CPU_PRIVATE_PPI at End of PEI: the callback has no MP
  // context, policy or S3 data, and finishes nothing.
  CpuPrivatePpi = 5,
};

void ReportCode(const EFI_PEI_SERVICES** PeiServices, StatusCode Code, UINT32 Instance = 0);
void ReportMissingService(const EFI_PEI_SERVICES** PeiServices, MissingService What);
