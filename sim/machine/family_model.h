// What the sim knows of each processor signature family: its CPUID feature
// words and the MSRs it implements, with their scope and reset value. A
// machine description starts from this and overrides what it wants.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "sim/machine/machine_description.h"

namespace sim {

struct FamilyModel {
  uint32_t family = 0;
  std::string summary;
  uint32_t leaf1Ecx = 0, leaf1Edx = 0;
  uint32_t leaf6Eax = 0, leaf6Ecx = 0;
  uint32_t ext1Ecx = 0, ext1Edx = 0;  // leaf 0x80000001
  uint32_t maxBasicLeaf = 0xB;
  uint32_t machineCheckBanks = 9;
  uint32_t maxNonTurboRatio = 0x1A;
  bool smrr = true;                    // SMRR (MSR 0xFE bit 11, MSRs 0x1F2 and 0x1F3)
  bool packageRangeRegisters = false;  // MSR 0xFE bit 12, MSRs 0x1F4 and 0x1F5
  bool powerLimits = false;        // the RAPL-style registers 0x601..0x640
  bool turboPowerCurrent = false;  // MSR 0x1AC
  std::map<uint32_t, MsrDescription> msrs;
};

// Families the sim models; every signature family the module knows.
const std::vector<uint32_t>& KnownFamilies();
// Throws std::invalid_argument for a family the sim does not model.
FamilyModel FamilyModelFor(uint32_t family);

}  // namespace sim
