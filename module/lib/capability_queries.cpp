// Power and turbo capability queries.
#include "arch/access.h"
#include "lib/base_memory.h"
#include "lib/cpu_queries.h"
#include "lib/msr_index.h"
#include "lib/register_access.h"

namespace {
struct Leaf6Result {
  UINT32 eax, ebx, ecx, edx;
};
Leaf6Result Leaf6() {
  Leaf6Result r{0, 0, 0, 0};
  Cpuid(6, &r.eax, &r.ebx, &r.ecx, &r.edx);
  return r;
}
}  // namespace

BOOLEAN IsTurboSupported() {
  // EAX bit 1 reads 0 while turbo is switched off through MSR 0x1A0 bit 38, so that bit being set
  // still means the processor has turbo.
  if ((Leaf6().eax & 2) != 0) return kTrue;
  return (ReadMsr64(MSR_MISC_ENABLE) & LShiftU64(1, 38)) != 0 ? kTrue : kFalse;
}

BOOLEAN IsPowerLimitProgrammable() {
  return (ReadMsr64(MSR_PLATFORM_INFO) & (1u << 29)) != 0 ? kTrue : kFalse;
}

BOOLEAN IsRatioLimitProgrammable() {
  return (ReadMsr64(MSR_PLATFORM_INFO) & (1u << 28)) != 0 ? kTrue : kFalse;
}

BOOLEAN IsEnergyPerfBiasSupported() {
  UINT32 signature = GetProcessorSignature();
  UINT32 family = SignatureFamily(signature);
  // In family 0x206E0, stepping 4 answers FALSE and stepping 5 goes on.
  bool hasControl = family == kFamily206C0 || family == kFamily206F0 || (family == kFamily206E0 && (signature & 0xF) >= 5);
  if (!hasControl) return kFalse;
  // The all-ones masks keep the other bits, and leaf 6 is read only after this write.
  MsrAndThenOr(MSR_MISC_PWR_MGMT, 2, 0, 0xFFFFFFFF, 0xFFFFFFFF);
  return (Leaf6().ecx & 8) != 0 ? kTrue : kFalse;
}
