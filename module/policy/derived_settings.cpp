// Accessors that combine fields: overclocking, turbo-ratio mode, flex ratio,
// the power-management group and the power-limit defaults.
#include "arch/access.h"
#include "lib/base_memory.h"
#include "lib/msr_index.h"
#include "policy/cpu_policy.h"
#include "policy/setup_layout.h"

namespace {

// These readers follow the policy's buffer pointers without a test, so an accessor must rule out a
// null policy before it calls one.
UINT8 Setup8(const CPU_POLICY* p, UINT32 offset) { return ReadField8(p->SetupBuffer, offset); }
UINT16 Setup16(const CPU_POLICY* p, UINT32 offset) { return ReadField16(p->SetupBuffer, offset); }
UINT16 OcControlWord(const CPU_POLICY* p) { return ReadField16(p->OcmrBuffer, ocmr::OcControlWord); }
UINT8 OcControlByte(const CPU_POLICY* p) { return ReadField8(p->OcmrBuffer, ocmr::OcControlByte); }

// Mode 2 is custom; modes 0 and 1 force every member of the group.
enum PowerMgmtModeValue : UINT8 { kPowerMgmtOff = 0, kPowerMgmtDefault = 1, kPowerMgmtCustom = 2 };

UINT8 PowerMgmtMode(const CPU_POLICY* p) { return Setup8(p, setup::PowerMgmtMode); }

// Shared rule of the three power-limit accessors.
UINT16 PowerLimitField(const CPU_POLICY* p, UINT32 offset, UINT16 fallback) {
  // A missing policy gives 0, not the fallback. With a policy the result is never 0, because all
  // three fallbacks are nonzero.
  if (p == nullptr) return 0;
  UINT8 mode = TurboRatioMode(p);
  if (mode != 0 && mode != 0xFF) return fallback;
  // Mode 0 already implies that these three fields are 0, since TurboRatioMode would otherwise
  // have answered 1. The test matters for a stored mode of 0xFF, which TurboRatioMode returns
  // before it looks at any overclocking field.
  if (OcControlWord(p) != 0 || OcControlByte(p) != 0 || Setup8(p, setup::OverclockSwitch) != 0) return fallback;
  UINT16 field = Setup16(p, offset);
  return field != 0 ? field : fallback;
}

}  // namespace

UINT8 OverclockingActive(const CPU_POLICY* Policy) {
  // 0xFF is nonzero, so a caller that compares the result with 0 must handle a null policy first,
  // as TurboRatioMode does.
  if (Policy == nullptr) return 0xFF;
  bool active = OcControlWord(Policy) != 0 || OcControlByte(Policy) != 0 || OcAltRatioSelect(Policy) != 0 ||
                Setup8(Policy, setup::OverclockSwitch) != 0;
  return active ? 1 : 0;
}

// A nonzero stored mode wins unchanged, and only a stored 0 is derived. With 0 stored and
// OverclockSwitch at 1 the answer is 1, which in turn sends the power-limit accessors to their
// fallbacks.
UINT8 TurboRatioMode(const CPU_POLICY* Policy) {
  if (Policy == nullptr) return 0xFF;
  UINT8 stored = Setup8(Policy, setup::TurboRatioModeSetting);
  if (stored != 0) return stored;
  return OverclockingActive(Policy) != 0 ? 1 : 0;
}

UINT8 FlexRatio(const CPU_POLICY* Policy) {
  if (Policy == nullptr) return 0;
  // The cast keeps bits 15:8 of the MSR. If they hold 34, requests of 30 and 34 pass and 36
  // becomes 0.
  UINT8 maxNonTurbo = static_cast<UINT8>(RShiftU64(ReadMsr64(MSR_PLATFORM_INFO), 8));
  UINT8 requested = Setup8(Policy, setup::FlexRatio);
  // A flex ratio may only lower the ratio.
  return requested <= maxNonTurbo ? requested : 0;
}

UINT8 EnhancedC1Enable(const CPU_POLICY* Policy) {
  if (Policy == nullptr) return 1;
  switch (PowerMgmtMode(Policy)) {
    case kPowerMgmtOff:
      return 0;
    case kPowerMgmtDefault:
      return 1;
    // Every mode above 1 counts as custom here, as in PackageCStateLimit and TurboEnable, while
    // PStateCoordination and EnergyPerfBias require exactly 2.
    default:
      break;
  }
  UINT8 custom = Setup8(Policy, setup::CustomEnhancedC1);
  if (custom != 0x0F) return custom;
  // Automatic: enhanced C1 stays off while any overclocking, flex-ratio or
  // turbo-ratio-mode setting is in use.
  bool anyInUse = OcControlWord(Policy) != 0 || OcAltRatioSelect(Policy) != 0 || OcControlByte(Policy) != 0 ||
                  Setup8(Policy, setup::OverclockSwitch) != 0 || Setup8(Policy, setup::FlexRatio) != 0 ||
                  Setup8(Policy, setup::TurboRatioModeSetting) != 0;
  // The flex field counts as stored: a request that FlexRatio would turn into 0 for being too high
  // still gives 0 here.
  return anyInUse ? 0 : 1;
}

UINT8 PackageCStateLimit(const CPU_POLICY* Policy) {
  if (Policy == nullptr) return 0;
  switch (PowerMgmtMode(Policy)) {
    case kPowerMgmtOff:
      return 0;
    case kPowerMgmtDefault:
      return 0xFF;
    default:
      return Setup8(Policy, setup::CustomPackageCStateLimit);
  }
}

UINT8 TurboEnable(const CPU_POLICY* Policy) {
  if (Policy == nullptr) return 0;
  switch (PowerMgmtMode(Policy)) {
    case kPowerMgmtOff:
      return 0;
    case kPowerMgmtDefault:
      return 1;
    default:
      return Setup8(Policy, setup::CustomTurbo);
  }
}

UINT8 PStateCoordination(const CPU_POLICY* Policy) {
  // Modes 0 and 1 share the answer of a missing policy, so the stored field matters in mode 2
  // alone.
  if (Policy == nullptr || PowerMgmtMode(Policy) != kPowerMgmtCustom) return 0xFE;
  return Setup8(Policy, setup::CustomPStateCoordination);
}

UINT8 EnergyPerfBias(const CPU_POLICY* Policy) {
  if (Policy == nullptr || PowerMgmtMode(Policy) != kPowerMgmtCustom) return 0;
  return Setup8(Policy, setup::CustomEnergyPerfBias);
}

UINT16 PackagePowerLimit1(const CPU_POLICY* Policy) { return PowerLimitField(Policy, setup::PackagePowerLimit1, 8000); }
UINT16 PackagePowerLimit2(const CPU_POLICY* Policy) { return PowerLimitField(Policy, setup::PackagePowerLimit2, 8000); }
UINT16 Plane0CurrentLimit(const CPU_POLICY* Policy) {
  return PowerLimitField(Policy, setup::Plane0CurrentLimit, 0x1FFF);
}
