// The multiprocessor services: waking the APs, numbering, dispatch, parking,
// local APIC set-up and the BSP switch. Everything here runs on the BSP
// unless it says otherwise.
#pragma once

#include "mp/mp_context.h"
#include "platform/pei_services.h"

// Wake-up and numbering.
void MpServicesInitialize(const EFI_PEI_SERVICES** PeiServices, const EFI_PEI_STALL_PPI* StallPpi,
                          MP_SERVICES_CONTEXT** Context);
UINT32 MpSendInitSipiSipi(const EFI_PEI_SERVICES** PeiServices, const EFI_PEI_STALL_PPI* StallPpi,
                          MP_SERVICES_CONTEXT* Context, BOOLEAN Broadcast, UINT32 ApicId, UINT32 ContinueAddress);
void MpAssignCpuNumbers(const EFI_PEI_SERVICES** PeiServices, MP_SERVICES_CONTEXT* Context);

// Dispatch.
void MpStartupBroadcast(MP_SERVICES_CONTEXT* Context, AP_PROCEDURE Procedure, UINT32 Argument);
void MpRunOnAllCpus(MP_SERVICES_CONTEXT* Context, BOOLEAN RunOnBsp, BOOLEAN WaitEach, BOOLEAN WaitAll,
                    AP_PROCEDURE Procedure, UINT32 Argument);
BOOLEAN MpRunOnCpu(MP_SERVICES_CONTEXT* Context, UINT32 CpuNumber, BOOLEAN Wait, AP_PROCEDURE Procedure,
                   UINT32 Argument);
void MpParkAllAps(MP_SERVICES_CONTEXT* Context, BOOLEAN Wait);
void MpParkCpu(MP_SERVICES_CONTEXT* Context, UINT32 CpuNumber, BOOLEAN Wait);

// Queries.
UINT32 MpGetCpuCount(const MP_SERVICES_CONTEXT* Context);
UINT32 MpGetBspIndex(const MP_SERVICES_CONTEXT* Context);
UINT32 MpGetCpuBist(const MP_SERVICES_CONTEXT* Context, UINT32 CpuNumber);
UINT32 MpFindCpuByApicId(const MP_SERVICES_CONTEXT* Context, UINT32 ApicId);
UINT8 MpNeedsX2Apic(const MP_SERVICES_CONTEXT* Context);
// The mode the local APIC set-up asks every processor for: x2APIC when some
// APIC ID needs it, or when the calling BSP already runs in it (it cannot go
// back, and the processors should all run in one mode).
BOOLEAN MpLocalApicsWantX2Apic(const MP_SERVICES_CONTEXT* Context);

// Local APICs and the BSP role.
void ProgramLocalApic(UINT32 CpuNumber, UINT32 X2Apic);  // an AP_PROCEDURE
void UpdateBspFlag(UINT32 CpuNumber, UINT32 NewBsp);     // an AP_PROCEDURE
void MpRewakeCpu(const EFI_PEI_SERVICES** PeiServices, const EFI_PEI_STALL_PPI* StallPpi,
                 MP_SERVICES_CONTEXT* Context, UINT32 CpuNumber);
void MpExchangeBspRole(MP_SERVICES_CONTEXT* Context, UINT32 Target);
void MpSwitchBsp(const EFI_PEI_SERVICES** PeiServices, const EFI_PEI_STALL_PPI* StallPpi,
                 MP_SERVICES_CONTEXT* Context, UINT32 NewBsp);

// AP side, entered from the start-up path, never called by the BSP.
void ApTakeCpuNumber(UINT32 CpuNumber, UINT32 Argument);  // Argument: the context; never returns
// The dispatch loop of an AP, on its own stack, until it is parked.
extern "C" [[noreturn]] void MpApMainLoop(UINT32 CpuNumber, CPU_DATA_ENTRY* Entry, MP_SERVICES_CONTEXT* Context);
