/*
 * Chooses one byte by the policy's turbo ratio mode and writes it to the uncore's PCI
 * configuration space.
 */
#include "features/power_management.h"
#include "features/power_registers.h"
#include "lib/cmos.h"
#include "lib/pci.h"
#include "policy/cpu_policy.h"

namespace {

// The uncore's ratio byte: bus 0xFF, device 10, function 0, offset 0xD8.
constexpr UINT8 kUncoreBus = 0xFF, kUncoreDevice = 10, kUncoreFunction = 0;
constexpr UINT16 kUncoreRatioRegister = 0xD8;

}  // namespace

void ProgramUncoreRatioByte(const CPU_POLICY* Policy, volatile UINT32* CmosLock) {
  UINT8 value = 0;
  switch (TurboRatioMode(Policy)) {
    case 0:
    case 2:
    case 0xFF:
      value = 0xFF;
      break;
    case 1:
      value = UncoreRatioOverride(Policy);
      // An override of 0 counts as none given, and a ratio kept in CMOS takes its place.
      if (value == 0)
        value = CmosRead(CmosLock, OcAltRatioSelect(Policy) != 0 ? kCmosAltTurboRatio : kCmosSavedTurboRatio);
      break;
    default:
      // A mode not listed leaves the register untouched.
      return;
  }
  PciWrite8(kUncoreBus, kUncoreDevice, kUncoreFunction, kUncoreRatioRegister, value);
}
