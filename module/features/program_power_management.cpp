#include "arch/access.h"
#include "entry/cpu_init_context.h"
#include "features/power_management.h"
#include "features/power_registers.h"
#include "lib/cpu_queries.h"
#include "lib/msr_index.h"
#include "lib/register_access.h"
#include "policy/cpu_policy.h"

namespace {

constexpr UINT64 kMiscTurboDisable = UINT64{1} << 38;
constexpr UINT8 kHardwareCoordinatedPStates = 0xFE;  // the ACPI coordination code

bool RaisesPowerControlBits(UINT32 FullSignature) {
  const UINT32 family = SignatureFamily(FullSignature);
  return (family == kFamily206A0 && (FullSignature & 0xF) >= 3) || family == kFamily206D0;
}

}  // namespace

void ProgramPowerManagement(UINT32 CpuNumber, UINT32 ContextAddress) {
  auto* context = U32ToPointer<CPU_INIT_CONTEXT>(ContextAddress);
  const CPU_POLICY* policy = context->Policy;
  const UINT32 fullSignature = GetProcessorSignature();
  const UINT32 family = SignatureFamily(fullSignature);

  // Turbo is only ever allowed here, never forbidden.
  UINT64 misc = ReadMsr64(MSR_MISC_ENABLE);
  if (TurboEnable(policy) != 0 && IsTurboSupported()) misc &= ~kMiscTurboDisable;
  if (IsEnergyPerfBiasSupported()) MsrAndThenOr(MSR_ENERGY_PERF_BIAS, EnergyPerfBias(policy), 0, ~0u, ~0u);
  WriteMsr64(MSR_MISC_ENABLE, misc);

  if (RaisesPowerControlBits(fullSignature)) MsrAndThenOr(MSR_POWER_CTL, 0x1040000, 0, ~0u, ~0u);
  ProgramPowerLimitRegisters(policy);

  // Every thread of a package clears the enable of the package's one flex
  // register here and rewrites its low byte below; the new ratio is set
  // only after all of them are done (ApplyFlexRatioOnProcessorZero, run by
  // the entry), so that no sibling's read-modify-write undoes it.
  MsrAndThenOr(MSR_FLEX_RATIO, 0, 0, ~kFlexRatioEnable, ~0u);

  if (IsRatioLimitProgrammable()) {
    ProgramTurboRatioLimits(policy, &context->CmosLock);
    if (CpuNumber == 0) ProgramUncoreRatioByte(policy, &context->CmosLock);
    if (IsPowerLimitFamily(family)) MsrAndThenOr(MSR_FLEX_RATIO, FlexControlLowByte(policy), 0, ~0xFFu, ~0u);
  }

  ProgramCStates(policy);

  UINT32 powerManagement = 1u << 22;
  if (PStateCoordination(policy) != kHardwareCoordinatedPStates) powerManagement |= 1u << 0;  // coordination off
  MsrAndThenOr(MSR_MISC_PWR_MGMT, powerManagement, 0, ~0u, ~0u);
}
