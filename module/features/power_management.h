// Performance and idle behaviour of every processor from the policy: turbo,
// the energy-performance bias, the turbo ratio limits, the flex ratio, the
// uncore ratio byte, C-states, P-state coordination, the initial performance
// request, and the power and current limits.
#pragma once

#include "platform/pei_services.h"
#include "platform/types.h"

struct CPU_POLICY;

// Run at the end of the per-thread set-up on every processor at once;
// Context is the address of the CPU_INIT_CONTEXT.
void ProgramPowerManagement(UINT32 CpuNumber, UINT32 Context);
// An AP_PROCEDURE run on every processor after the per-thread set-up: the
// first performance request (MSR 0x199) from the processor's CPU_INFO_HOB
// record; Context is the address of the CPU_INIT_CONTEXT.
void SetInitialPerformanceState(UINT32 CpuNumber, UINT32 Context);

// Steps of ProgramPowerManagement. CmosLock serializes the CMOS accesses of
// processors that run at once.
void ProgramTurboRatioLimits(const CPU_POLICY* Policy, volatile UINT32* CmosLock);
void ApplyFlexRatio(const CPU_POLICY* Policy, volatile UINT32* CmosLock);  // processor 0 only
// An AP_PROCEDURE for processor 0 once every processor has finished the
// per-thread set-up: ApplyFlexRatio when the policy asks for a flex ratio.
// Context is the address of the CPU_INIT_CONTEXT.
void ApplyFlexRatioOnProcessorZero(UINT32 CpuNumber, UINT32 Context);
void ProgramUncoreRatioByte(const CPU_POLICY* Policy, volatile UINT32* CmosLock);  // processor 0 only
void ProgramCStates(const CPU_POLICY* Policy);

// The power and current limits.
void ProgramPowerLimitRegisters(const CPU_POLICY* Policy);
void ProgramPlane0PowerLimit(const CPU_POLICY* Policy);
void SetPackagePowerLimit2Enable(const CPU_POLICY* Policy);
void ProgramCurrentLimits(const CPU_POLICY* Policy);
void ProgramTurboPowerCurrentLimits(const CPU_POLICY* Policy);

// On the BSP before any AP wakes: CPU_POWER_MGMT_HOB with the limits as they
// stand. Nothing where the limits are not programmable; a failed CreateHob
// is reported and skips the record.
void BuildPowerMgmtHob(const EFI_PEI_SERVICES** PeiServices);

// An AP_PROCEDURE whose Argument is the CPU_POLICY address itself: restores
// and locks the package power limit (MSR 0x610) from the policy.
void ProgramPackagePowerLimit(UINT32 CpuNumber, UINT32 Policy);
