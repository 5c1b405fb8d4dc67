// CPU_POLICY: the user's processor choices from the two setup variables, and
// one read accessor per setting. Every accessor takes a null policy and then
// answers its own fixed default, so the module runs on without the variables.
#pragma once

#include "platform/pei_services.h"
#include "platform/types.h"

constexpr UINT32 kSetupVariableSize = 0x90D;
constexpr UINT32 kOcmrVariableSize = 0x53B;

struct CPU_POLICY {
  UINT8* SetupBuffer;  // kSetupVariableSize bytes of "Setup"
  UINT8* OcmrBuffer;   // kOcmrVariableSize bytes of "VARSTORE_OCMR_SETTINGS_NAME"
};
static_assert(sizeof(CPU_POLICY) == 8);
static_assert(offsetof(CPU_POLICY, OcmrBuffer) == 4);

// Reads both variables into fresh pool buffers. *PolicyOut is null on any
// failure, and the error status is returned.
EFI_STATUS LoadCpuPolicy(const EFI_PEI_SERVICES** PeiServices, CPU_POLICY** PolicyOut);

// The policy names no boot-strap processor: always FALSE, *CpuNumberOut untouched.
BOOLEAN PolicySelectsBsp(const CPU_POLICY* Policy, UINT32* CpuNumberOut);

// Settings read directly.
UINT8 ExecuteDisableEnable(const CPU_POLICY* Policy);
UINT8 VirtualizationEnable(const CPU_POLICY* Policy);
UINT8 HwPrefetcherEnable(const CPU_POLICY* Policy);
UINT8 AdjacentLinePrefetchEnable(const CPU_POLICY* Policy);
UINT8 DataPrefetcherEnable(const CPU_POLICY* Policy);
UINT8 Prefetcher6Enable(const CPU_POLICY* Policy);
UINT8 X2ApicAtHandoff(const CPU_POLICY* Policy);
UINT8 ThermalMonitorEnable(const CPU_POLICY* Policy);
UINT8 InitialRatioCapA(const CPU_POLICY* Policy);
UINT8 InitialRatioCapB(const CPU_POLICY* Policy);
UINT8 TurboPowerLimitWatts(const CPU_POLICY* Policy);
UINT8 TurboCurrentLimitAmps(const CPU_POLICY* Policy);
UINT8 TurboRatioLimit1(const CPU_POLICY* Policy);
UINT8 TurboRatioLimit2(const CPU_POLICY* Policy);
UINT8 TurboRatioLimit3(const CPU_POLICY* Policy);
UINT8 TurboRatioLimit4(const CPU_POLICY* Policy);
UINT8 TurboRatioLimit5(const CPU_POLICY* Policy);
UINT8 TurboRatioLimit6(const CPU_POLICY* Policy);
UINT8 TurboRatioLimit7(const CPU_POLICY* Policy);
UINT8 TurboRatioLimit8(const CPU_POLICY* Policy);
UINT8 FlexControlLowByte(const CPU_POLICY* Policy);
UINT16 PackagePowerLimit1Window(const CPU_POLICY* Policy);
UINT8 UncoreRatioOverride(const CPU_POLICY* Policy);
UINT8 Plane0PowerLimitEnable(const CPU_POLICY* Policy);
UINT8 PackagePowerLimit2Enable(const CPU_POLICY* Policy);
UINT16 Plane0PowerLimit(const CPU_POLICY* Policy);
UINT8 Plane0PowerLimitWindow(const CPU_POLICY* Policy);
UINT16 Plane1CurrentLimit(const CPU_POLICY* Policy);
UINT8 OcAltRatioSelect(const CPU_POLICY* Policy);

// Derived settings.
UINT8 OverclockingActive(const CPU_POLICY* Policy);
UINT8 TurboRatioMode(const CPU_POLICY* Policy);
UINT8 FlexRatio(const CPU_POLICY* Policy);  // reads MSR 0xCE of the caller
UINT8 EnhancedC1Enable(const CPU_POLICY* Policy);
UINT8 PackageCStateLimit(const CPU_POLICY* Policy);
UINT8 TurboEnable(const CPU_POLICY* Policy);
UINT8 PStateCoordination(const CPU_POLICY* Policy);
UINT8 EnergyPerfBias(const CPU_POLICY* Policy);
UINT16 PackagePowerLimit1(const CPU_POLICY* Policy);
UINT16 PackagePowerLimit2(const CPU_POLICY* Policy);
UINT16 Plane0CurrentLimit(const CPU_POLICY* Policy);
