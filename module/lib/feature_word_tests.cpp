// Tests on CPU_FEATURE_WORDS.
#include "lib/cpu_queries.h"

BOOLEAN IsExecuteDisableSupported(const CPU_FEATURE_WORDS* Words) {
  return (Words->ExtendedEdx & (1u << 20)) != 0 ? kTrue : kFalse;
}

BOOLEAN IsMachineCheckSupported(const CPU_FEATURE_WORDS* Words) {
  // Both bits are required: with only bit 7 set the masked value is 0x80, not 0x4080, and the
  // answer is FALSE.
  constexpr UINT32 kMce = 1u << 7, kMca = 1u << 14;
  return (Words->CpuidEdx & (kMce | kMca)) == (kMce | kMca) ? kTrue : kFalse;
}

BOOLEAN IsVirtualizationSupported(const CPU_FEATURE_WORDS* Words) {
  // The bit is returned in place, so callers should test for non-zero rather than compare with
  // kTrue.
  return static_cast<BOOLEAN>(Words->CpuidEcx & 0x20);
}

BOOLEAN IsSaferModeSupported(const CPU_FEATURE_WORDS* Words) { return static_cast<BOOLEAN>(Words->CpuidEcx & 0x40); }

BOOLEAN IsDirectCacheAccessSupported(const CPU_FEATURE_WORDS* Words) {
  return (Words->ExtraCapabilities & kFeatureDirectCacheAccess) != 0 ? kTrue : kFalse;
}
