// Accessors that return one stored field, or their default without a policy.
#include "policy/cpu_policy.h"
#include "policy/setup_layout.h"

namespace {

// The default stands in for a missing policy only. A stored 0 comes back as 0, and no value is
// checked against a range.
UINT8 SetupByte(const CPU_POLICY* policy, UINT32 offset, UINT8 noPolicy) {
  return policy == nullptr ? noPolicy : ReadField8(policy->SetupBuffer, offset);
}

// The word is put together from two bytes, so an odd offset works: 0x40 followed by 0x1F reads as
// 0x1F40, which is 8000.
UINT16 SetupWord(const CPU_POLICY* policy, UINT32 offset, UINT16 noPolicy) {
  return policy == nullptr ? noPolicy : ReadField16(policy->SetupBuffer, offset);
}

}  // namespace

// Without a policy this answers 0, unlike virtualization and the four prefetcher settings below,
// which then answer 1.
UINT8 ExecuteDisableEnable(const CPU_POLICY* Policy) { return SetupByte(Policy, setup::ExecuteDisable, 0); }
UINT8 VirtualizationEnable(const CPU_POLICY* Policy) { return SetupByte(Policy, setup::Virtualization, 1); }
UINT8 HwPrefetcherEnable(const CPU_POLICY* Policy) { return SetupByte(Policy, setup::HwPrefetcher, 1); }
UINT8 AdjacentLinePrefetchEnable(const CPU_POLICY* Policy) {
  return SetupByte(Policy, setup::AdjacentLinePrefetch, 1);
}
UINT8 DataPrefetcherEnable(const CPU_POLICY* Policy) { return SetupByte(Policy, setup::DataPrefetcher, 1); }
UINT8 Prefetcher6Enable(const CPU_POLICY* Policy) { return SetupByte(Policy, setup::Prefetcher6, 1); }
// The answer without a policy is 2, so a caller must not treat this setting as a plain 0 or 1.
UINT8 X2ApicAtHandoff(const CPU_POLICY* Policy) { return SetupByte(Policy, setup::X2ApicAtHandoff, 2); }
UINT8 ThermalMonitorEnable(const CPU_POLICY* Policy) { return SetupByte(Policy, setup::ThermalMonitor, 0); }
// For both caps a stored 0xFF cannot be told from a missing policy.
UINT8 InitialRatioCapA(const CPU_POLICY* Policy) { return SetupByte(Policy, setup::InitialRatioCapA, 0xFF); }
UINT8 InitialRatioCapB(const CPU_POLICY* Policy) { return SetupByte(Policy, setup::InitialRatioCapB, 0xFF); }
UINT8 TurboPowerLimitWatts(const CPU_POLICY* Policy) { return SetupByte(Policy, setup::TurboPowerLimitWatts, 0); }
UINT8 TurboCurrentLimitAmps(const CPU_POLICY* Policy) { return SetupByte(Policy, setup::TurboCurrentLimitAmps, 0); }
// The eight limits are consecutive bytes, limit n at TurboRatioLimit1 + n - 1. The last one is at
// 0x73, directly below FlexControlLowByte at 0x74, so the run cannot grow. The bytes are returned
// whatever TurboRatioMode says.
UINT8 TurboRatioLimit1(const CPU_POLICY* Policy) { return SetupByte(Policy, setup::TurboRatioLimit1 + 0, 0); }
UINT8 TurboRatioLimit2(const CPU_POLICY* Policy) { return SetupByte(Policy, setup::TurboRatioLimit1 + 1, 0); }
UINT8 TurboRatioLimit3(const CPU_POLICY* Policy) { return SetupByte(Policy, setup::TurboRatioLimit1 + 2, 0); }
UINT8 TurboRatioLimit4(const CPU_POLICY* Policy) { return SetupByte(Policy, setup::TurboRatioLimit1 + 3, 0); }
UINT8 TurboRatioLimit5(const CPU_POLICY* Policy) { return SetupByte(Policy, setup::TurboRatioLimit1 + 4, 0); }
UINT8 TurboRatioLimit6(const CPU_POLICY* Policy) { return SetupByte(Policy, setup::TurboRatioLimit1 + 5, 0); }
UINT8 TurboRatioLimit7(const CPU_POLICY* Policy) { return SetupByte(Policy, setup::TurboRatioLimit1 + 6, 0); }
UINT8 TurboRatioLimit8(const CPU_POLICY* Policy) { return SetupByte(Policy, setup::TurboRatioLimit1 + 7, 0); }
UINT8 FlexControlLowByte(const CPU_POLICY* Policy) { return SetupByte(Policy, setup::FlexControlLowByte, 0); }
// The window is returned as stored even when overclocking makes PackagePowerLimit1 answer its
// fallback instead of the stored limit.
UINT16 PackagePowerLimit1Window(const CPU_POLICY* Policy) {
  return SetupWord(Policy, setup::PackagePowerLimit1Window, 0);
}
UINT8 UncoreRatioOverride(const CPU_POLICY* Policy) { return SetupByte(Policy, setup::UncoreRatioOverride, 0); }
UINT8 Plane0PowerLimitEnable(const CPU_POLICY* Policy) {
  return SetupByte(Policy, setup::Plane0PowerLimitEnable, 0);
}
UINT8 PackagePowerLimit2Enable(const CPU_POLICY* Policy) {
  return SetupByte(Policy, setup::PackagePowerLimit2Enable, 0);
}
UINT16 Plane0PowerLimit(const CPU_POLICY* Policy) { return SetupWord(Policy, setup::Plane0PowerLimit, 0); }
// This window is a single byte at 0x8CA, right after the two bytes of Plane0PowerLimit, whereas
// the window of package limit 1 is a word.
UINT8 Plane0PowerLimitWindow(const CPU_POLICY* Policy) {
  return SetupByte(Policy, setup::Plane0PowerLimitWindow, 0);
}
// A stored 0 stays 0 here, while Plane0CurrentLimit replaces it with 0x1FFF.
UINT16 Plane1CurrentLimit(const CPU_POLICY* Policy) { return SetupWord(Policy, setup::Plane1CurrentLimit, 0); }
// This field lies in the second buffer, which SetupByte does not read. The 0xFF for a missing
// policy is nonzero and would pass for a selection, so OverclockingActive tests for null before
// calling this.
UINT8 OcAltRatioSelect(const CPU_POLICY* Policy) {
  return Policy == nullptr ? 0xFF : ReadField8(Policy->OcmrBuffer, ocmr::OcAltRatioSelect);
}
