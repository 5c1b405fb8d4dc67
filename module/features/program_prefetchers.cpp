/*
 * Turns prefetchers off on the calling processor with one read-modify-write of MSR 0x1A4; a policy
 * switch that is not 0 leaves its bit as found.
 */
#include "arch/access.h"
#include "features/prefetchers.h"
#include "lib/cpu_queries.h"
#include "policy/cpu_policy.h"

void ProgramPrefetchers(UINT32 /*CpuNumber*/, UINT32 Policy) {
  const CPU_POLICY* policy = U32ToPointer<const CPU_POLICY>(Policy);
  const UINT32 signature = GetProcessorSignature();
  const bool family206C0 = SignatureFamily(signature) == kFamily206C0;
  const UINT64 value = ReadMsr64(MSR_PREFETCH_CONTROL);
  UINT32 low = static_cast<UINT32>(value);
  if (HwPrefetcherEnable(policy) == 0) low |= 1u << 0;
  if (AdjacentLinePrefetchEnable(policy) == 0) low |= 1u << 1;
  if (family206C0 && DataPrefetcherEnable(policy) == 0) low |= 1u << 2;
  // The low four bits are the stepping: 0x206C2 qualifies, 0x206C0 does not.
  if (family206C0 && (signature & 0xF) != 0 && Prefetcher6Enable(policy) == 0) low |= 1u << 6;
  WriteMsr64(MSR_PREFETCH_CONTROL, (value & 0xFFFFFFFF00000000ull) | low);
}
