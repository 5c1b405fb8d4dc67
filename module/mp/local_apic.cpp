// Setting up each processor's local APIC, and the BSP flag.
#include "arch/access.h"
#include "lib/cpu_queries.h"
#include "lib/msr_index.h"
#include "lib/register_access.h"
#include "mp/local_apic_registers.h"
#include "mp/mp_services.h"

namespace {

constexpr UINT32 kSvrKeep = 0xFFFFFD0Fu;
constexpr UINT32 kSvrValue = 0x10F;  // vector 0x0F, software-enabled, focus checking off
constexpr UINT32 kLintKeep = 0xFFFE00FFu;
constexpr UINT32 kLintExtInt = 0x700;
constexpr UINT32 kLintNmi = 0x400;
constexpr UINT32 kLintMasked = 0x10000;

// The mode this processor ends in. A processor already in x2APIC mode stays
// there: the architecture refuses a direct return to xAPIC mode. One that is
// not enters it only when asked to and when it has it.
bool ChooseX2ApicMode(bool requested) {
  if (IsX2ApicMode() != kFalse) return true;
  return requested && IsX2ApicSupported() != kFalse;
}

}  // namespace

void ProgramLocalApic(UINT32 /*CpuNumber*/, UINT32 X2Apic) {
  const bool x2Apic = ChooseX2ApicMode(static_cast<UINT8>(X2Apic) != 0);
  const bool isBsp = (ReadMsr64(MSR_APIC_BASE) & kApicBaseBsp) != 0;
  UINT32 base = kLocalApicBase | kApicBaseEnable | (x2Apic ? kApicBaseX2Apic : 0) | (isBsp ? kApicBaseBsp : 0);
  WriteMsr64(MSR_APIC_BASE, base);
  if (!x2Apic) {
    MmioAndThenOr32(kSpuriousVector, kSvrValue, kSvrKeep);
    MmioAndThenOr32(kLvtLint0, isBsp ? kLintExtInt : kLintMasked, kLintKeep);
    MmioAndThenOr32(kLvtLint1, isBsp ? kLintNmi : kLintMasked, kLintKeep);
    return;
  }
  MsrAndThenOr(MSR_X2APIC_SVR, kSvrValue, 0, kSvrKeep, 0);
  MsrAndThenOr(MSR_X2APIC_LINT0, kLintMasked, 0, kLintKeep, 0);
  MsrAndThenOr(MSR_X2APIC_LINT1, isBsp ? kLintNmi : kLintMasked, 0, kLintKeep, 0);
  if (isBsp) {
    // Legacy interrupts reach the BSP through redirection entry 0 of the I/O APIC.
    UINT32 x2ApicId = static_cast<UINT32>(ReadMsr64(MSR_X2APIC_ID));
    MmioWrite8(kIoApicIndex, 0x10);
    MmioWrite32(kIoApicData, kLintExtInt);
    MmioWrite8(kIoApicIndex, 0x11);
    MmioWrite32(kIoApicData, x2ApicId << 24);
  }
}

BOOLEAN MpLocalApicsWantX2Apic(const MP_SERVICES_CONTEXT* Context) {
  return MpNeedsX2Apic(Context) != 0 || IsX2ApicMode() != kFalse ? kTrue : kFalse;
}

void UpdateBspFlag(UINT32 CpuNumber, UINT32 NewBsp) {
  if (CpuNumber == NewBsp) {
    MsrAndThenOr(MSR_APIC_BASE, kApicBaseBsp, 0, 0xFFFFFFFFu, 0xFFFFFFFFu);
  } else {
    MsrAndThenOr(MSR_APIC_BASE, 0, 0, ~kApicBaseBsp, 0xFFFFFFFFu);
  }
}
