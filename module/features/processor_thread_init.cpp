#include "features/processor_thread_init.h"

#include "features/power_management.h"
#include "features/power_registers.h"

#include "arch/access.h"
#include "entry/cpu_init_context.h"
#include "handoff/cpu_info_hob.h"
#include "lib/cpu_queries.h"
#include "lib/msr_index.h"
#include "lib/register_access.h"
#include "mp/mp_services.h"
#include "policy/cpu_policy.h"
#include "policy/setup_layout.h"

namespace {

constexpr UINT32 kFamily206D0Stepping0 = 0x206D0;
constexpr UINT32 kFirstSignatureWithout2EBit10 = 0x106A2;

constexpr UINT32 MSR_1F6 = 0x1F6;
constexpr UINT32 MSR_3E = 0x3E;
constexpr UINT32 MSR_AES_CONFIGURATION = 0x13C;  // bit 0 locks it
constexpr UINT32 MSR_2E = 0x2E;
constexpr UINT32 MSR_DCA_ENABLE = 0x1F8;
constexpr UINT32 MSR_2E2 = 0x2E2;

constexpr UINT64 kPlatformInfoBit16 = 1u << 16;
constexpr UINT32 kCpuidEcxPStateControl = 1u << 7;
constexpr UINT32 kCpuidEcxAes = 1u << 25;

constexpr UINT64 kMiscFastStrings = 1u << 0;
constexpr UINT64 kMiscThermalControl = 1u << 3;
constexpr UINT64 kMiscEnhancedPStates = 1u << 16;
constexpr UINT64 kMiscExecuteDisableOff = UINT64{1} << 34;

constexpr UINT64 kFeatureControlLock = 1u << 0;
constexpr UINT64 kFeatureControlVmxOutsideSmx = 1u << 2;

constexpr UINT32 kApicBaseBspFlag = 1u << 8;

void SetMsrBit(UINT32 Index, UINT32 Bit) {
  if (Bit < 32)
    MsrAndThenOr(Index, 1u << Bit, 0, ~0u, ~0u);
  else
    MsrAndThenOr(Index, 0, 1u << (Bit - 32), ~0u, ~0u);
}

void ClearMsrBit(UINT32 Index, UINT32 Bit) { MsrAndThenOr(Index, 0, 0, ~(1u << Bit), ~0u); }

UINT64 MiscEnables(UINT64 Value, const CPU_INIT_CONTEXT* Context, UINT32 CpuidEcx) {
  Value |= kMiscFastStrings;
  if (ThermalMonitorEnable(Context->Policy) != 0)
    Value |= kMiscThermalControl;
  else
    Value &= ~kMiscThermalControl;
  // Turned off only, never back on here: a later phase may rely on either.
  if (ExecuteDisableEnable(Context->Policy) == 0 && IsExecuteDisableSupported(Context->CommonFeatures))
    Value |= kMiscExecuteDisableOff;
  if ((CpuidEcx & kCpuidEcxPStateControl) != 0) Value |= kMiscEnhancedPStates;
  return Value;
}

// The lock of feature control, with virtualization outside SMX where every
// processor has it and the user wants it. A register locked already is left.
void LockFeatureControl(const CPU_INIT_CONTEXT* Context, const CPU_FEATURE_WORDS* Own) {
  if (!IsVirtualizationSupported(Own) && !IsSaferModeSupported(Own)) return;
  UINT64 control = ReadMsr64(MSR_FEATURE_CONTROL);
  if ((control & kFeatureControlLock) != 0) return;
  if (IsVirtualizationSupported(Context->CommonFeatures) && VirtualizationEnable(Context->Policy) != 0)
    control |= kFeatureControlVmxOutsideSmx;
  control |= kFeatureControlLock;
  WriteMsr64(MSR_FEATURE_CONTROL, control);
}

}  // namespace

UINT8 DirectCacheAccessEnable(const UINT8* SetupData) {
  return SetupData != nullptr ? SetupData[setup::DirectCacheAccess] : 0;
}

void ProcessorThreadInit(UINT32 CpuNumber, UINT32 ContextAddress) {
  const auto* context = U32ToPointer<const CPU_INIT_CONTEXT>(ContextAddress);
  const CPU_FEATURE_WORDS* common = context->CommonFeatures;
  // Without the per-processor words (their pool failed) the common words,
  // zero then, stand for the processor's own.
  const CPU_FEATURE_WORDS* own = context->CpuFeatures != nullptr ? context->CpuFeatures + CpuNumber : common;

  const UINT64 platformInfo = ReadMsr64(MSR_PLATFORM_INFO);
  UINT32 fullSignature = 0, ebx = 0, ecx = 0, edx = 0;
  Cpuid(1, &fullSignature, &ebx, &ecx, &edx);
  const UINT32 signature = SignatureFamily(fullSignature);

  // On this family the BSP flag stays with processor 0 alone. The processor
  // running as the BSP keeps it too: the BSP choice moves it, and until then
  // the BSP must not run without it.
  if (signature == kFamily206F0 && CpuNumber != 0 && CpuNumber != MpGetBspIndex(context->MpContext))
    MsrAndThenOr(MSR_APIC_BASE, 0, 0, ~kApicBaseBspFlag, ~0u);
  if (fullSignature == kFamily206D0Stepping0) WriteMsr64(MSR_1F6, 0xE0000001u);
  if ((platformInfo & kPlatformInfoBit16) != 0) SetMsrBit(MSR_3E, 0);
  // The AES configuration belongs to the core: its first thread locks it.
  if (IsFirstThreadOfCore() && (ecx & kCpuidEcxAes) != 0 && (ReadMsr64(MSR_AES_CONFIGURATION) & 1) == 0)
    SetMsrBit(MSR_AES_CONFIGURATION, 0);
  SetMsrBit(MSR_POWER_CTL, 0);
  WriteMsr64(MSR_MISC_ENABLE, MiscEnables(ReadMsr64(MSR_MISC_ENABLE), context, ecx));
  LockFeatureControl(context, own);
  if (fullSignature >= kFirstSignatureWithout2EBit10) ClearMsrBit(MSR_2E, 10);
  if (DirectCacheAccessEnable(context->SetupData) != 0 && IsDirectCacheAccessSupported(common))
    SetMsrBit(MSR_DCA_ENABLE, 0);
  if (IsMachineCheckSupported(common)) ProgramMachineCheck();

  FillCpuInfoRecord(CpuNumber, context);

  if (context->BootMode == BOOT_ON_S3_RESUME && context->S3Idtr != nullptr) WriteIdtr(context->S3Idtr);
  if (context->S3ResumeData != 0 && IsMachineCheckSupported(common)) EnableCr4MachineCheck();
  if (signature != kFamily206E0 && signature != kFamily206F0 && !IsPowerLimitFamily(signature))
    WriteMsr64(MSR_2E2, 2);
  ProgramPowerManagement(CpuNumber, ContextAddress);
}
