/*
 * Finds the features all processors share and the processor that has the fewest.
 * CollectCpuFeatures has every processor run GatherFeatureWords, which writes only that
 * processor's own array entry and so needs no lock; the caller then combines the entries alone.
 * That second part reads each CPU_FEATURE_WORDS as eight plain 32-bit words, so the order of its
 * fields decides what is counted.
 */
#include "arch/access.h"
#include "handoff/cpu_features.h"
#include "lib/cpu_queries.h"
#include "lib/msr_index.h"
#include "mp/mp_services.h"

namespace {

constexpr UINT32 kMtrrCapSmrr = 1u << 11;
constexpr UINT32 kCpuidEcxDirectCacheAccess = 1u << 18;
// Words 0 to 5 are the processor's CPUID features; 6 and 7 do not count.
constexpr UINT32 kCountedWords = 6;

}  // namespace

void GatherFeatureWords(UINT32 CpuNumber, UINT32 FeatureArray) {
  CPU_FEATURE_WORDS* words = U32ToPointer<CPU_FEATURE_WORDS>(FeatureArray) + CpuNumber;
  UINT32 eax = 0, ebx = 0, ecx = 0, edx = 0;
  Cpuid(1, &eax, &ebx, &ecx, &edx);
  words->CpuidEcx = ecx;
  words->CpuidEdx = edx;

  // A processor whose highest basic leaf is 3 or less has no extended
  // features worth the name here.
  if (GetHighestBasicLeaf() > 3) {
    ecx = 0;
    Cpuid(0x80000001, &eax, &ebx, &ecx, &edx);
    words->ExtendedEax = eax;
    words->ExtendedEbx = ebx;
    words->ExtendedEcx = ecx;
    words->ExtendedEdx = edx;
  } else {
    words->ExtendedEax = words->ExtendedEbx = words->ExtendedEcx = words->ExtendedEdx = 0;
  }

  UINT32 extra = 0;
  if ((ReadMsr64(MSR_MTRR_CAP) & kMtrrCapSmrr) != 0) extra |= kFeatureSmrr;
  // The CPUID bit is tested first, so that the capability MSR is read only on a processor that
  // reports the feature.
  if ((words->CpuidEcx & kCpuidEcxDirectCacheAccess) != 0 && (ReadMsr64(MSR_DCA_CAPABILITY) & 1) != 0)
    extra |= kFeatureDirectCacheAccess;
  words->ExtraCapabilities = extra;
  words->Reserved = 0;
}

UINT8 CountBits32(UINT32 Value) {
  UINT8 count = 0;
  for (UINT32 bit = 0; bit < 32; ++bit) count = static_cast<UINT8>(count + ((Value >> bit) & 1));
  return count;
}

UINT32 CollectCpuFeatures(UINT8 CpuCount, MP_SERVICES_CONTEXT* MpContext, CPU_FEATURE_WORDS* FeatureArray,
                          CPU_FEATURE_WORDS* CommonOut) {
  auto* common = reinterpret_cast<UINT32*>(CommonOut);
  // All ones is the neutral start for the AND below; with a CpuCount of 0 the words are returned
  // that way.
  for (UINT32 w = 0; w < 8; ++w) common[w] = 0xFFFFFFFFu;
  // No processor, no entry to fill.
  if (CpuCount == 0) return 0xFFFFFFFFu;
  MpRunOnAllCpus(MpContext, kTrue, kFalse, kTrue, GatherFeatureWords, PointerToU32(FeatureArray));

  UINT32 best = 0xFFFFFFFFu;
  UINT8 bestCount = 0xFF;  // no processor reaches it: at most 6 × 32 bits count
  for (UINT32 i = 0; i < CpuCount; ++i) {
    const auto* words = reinterpret_cast<const UINT32*>(FeatureArray + i);
    UINT8 count = 0;
    for (UINT32 w = 0; w < kCountedWords; ++w) count = static_cast<UINT8>(count + CountBits32(words[w]));
    // The AND covers all eight words, so the extra capabilities are combined too, although they do
    // not affect the count.
    for (UINT32 w = 0; w < 8; ++w) common[w] &= words[w];
    // The strict comparison keeps the earlier processor on a tie: counts of 90, 87 and 87 return
    // processor 1.
    if (count < bestCount) {
      best = i;
      bestCount = count;
    }
  }
  return best;
}
