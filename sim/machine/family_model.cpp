#include "sim/machine/family_model.h"

#include <stdexcept>

namespace sim {

namespace {

void Add(FamilyModel& m, uint32_t index, uint64_t value, MsrScope scope, bool readOnly = false) {
  MsrSpec spec;
  spec.value = value;
  spec.scope = scope;
  spec.readOnly = readOnly;
  m.msrs[index] = spec;
}

// Registers every family here has.
void AddCommon(FamilyModel& m) {
  using S = MsrScope;
  Add(m, 0x17, 0, S::Thread, true);   // platform ID: set per processor
  Add(m, 0x1B, 0, S::Thread);         // APIC base: set per processor
  Add(m, 0x35, 0, S::Package, true);  // core and thread count: set per package
  Add(m, 0x3A, 0, S::Thread);         // feature control
  Add(m, 0x79, 0, S::Thread);         // microcode update trigger
  Add(m, 0x8B, 0, S::Thread);         // microcode revision (high half)
  Add(m, 0xCE, 0, S::Package);        // platform information: set below
  Add(m, 0xE2, 0x00000403, S::Core);  // package C-state configuration
  Add(m, 0xE4, 0x00000814, S::Core);  // I/O capture base
  uint64_t mtrrCap = 0x50A | (m.smrr ? 0x800 : 0);  // 10 variable pairs, fixed, WC, SMRR
  Add(m, 0xFE, mtrrCap, S::Thread, true);
  Add(m, 0x179, 0x1C00 | m.machineCheckBanks, S::Thread, true);  // machine-check capability
  Add(m, 0x17A, 0, S::Thread);
  Add(m, 0x17B, 0, S::Thread);  // machine-check global control
  Add(m, 0x194, 0, S::Package); // flex ratio
  Add(m, 0x198, 0, S::Thread, true);
  Add(m, 0x199, 0, S::Thread);  // performance control
  Add(m, 0x19A, 0, S::Thread);
  Add(m, 0x19B, 0, S::Thread);
  Add(m, 0x1A0, 0x0000000000850089ull, S::Thread);  // misc enable
  Add(m, 0x1A2, 0x00640000, S::Package);              // temperature target
  Add(m, 0x1A4, 0, S::Core);    // prefetcher control
  Add(m, 0x1AA, 0, S::Core);    // misc power management
  Add(m, 0x1AD, 0x1C1C1D1Eull, S::Package);  // turbo ratio limits
  Add(m, 0x1B0, 0, S::Thread);  // energy-performance bias
  Add(m, 0x1D9, 0, S::Thread);  // debug control
  if (m.smrr) {
    Add(m, 0x1F2, 0, S::Thread);  // SMRR base
    Add(m, 0x1F3, 0, S::Thread);  // SMRR mask
  }
  Add(m, 0x1F8, 0, S::Package);
  Add(m, 0x1F9, 0, S::Thread);  // direct cache access capability
  Add(m, 0x1FC, 0x0004005F, S::Package);  // power control
  for (uint32_t i = 0; i < 20; ++i) Add(m, 0x200 + i, 0, S::Thread);  // variable MTRRs
  for (uint32_t fixed : {0x250u, 0x258u, 0x259u, 0x268u, 0x269u, 0x26Au, 0x26Bu, 0x26Cu, 0x26Du, 0x26Eu, 0x26Fu})
    Add(m, fixed, 0, S::Thread);
  Add(m, 0x277, 0x0007040600070406ull, S::Thread);  // PAT
  Add(m, 0x2FF, 0, S::Thread);  // default memory type
  for (uint32_t b = 0; b < m.machineCheckBanks; ++b)
    for (uint32_t r = 0; r < 4; ++r) Add(m, 0x400 + 4 * b + r, 0, S::Thread);
}

// The power-limit families (0x206A0, 0x206D0, 0x306A0).
void AddPowerLimits(FamilyModel& m) {
  using S = MsrScope;
  Add(m, 0x601, 0x00000360, S::Package);           // primary plane current limit
  Add(m, 0x602, 0, S::Package);                    // secondary plane current limit
  Add(m, 0x606, 0x000A0E03, S::Package, true);     // power unit
  Add(m, 0x60A, 0, S::Package);                    // package C3 latency
  Add(m, 0x610, 0x00DD8000001D8228ull, S::Package);  // package power limit
  Add(m, 0x611, 0, S::Package, true);
  Add(m, 0x614, 0x0000000000000000ull | 0x2D0, S::Package, true);  // package power info
  Add(m, 0x638, 0, S::Package);  // primary plane power limit
  Add(m, 0x63A, 0, S::Package);
  Add(m, 0x640, 0, S::Package);  // secondary plane power limit
}

FamilyModel Make(uint32_t family) {
  FamilyModel m;
  m.family = family;
  m.leaf1Edx = 0xBFEBFBFF;
  m.ext1Edx = 0x28100800;  // execute disable (bit 20) among them
  m.ext1Ecx = 0x00000001;
  switch (family) {
    case 0x106A0:
      m.summary = "first-generation quad-core desktop part, one package";
      m.leaf1Ecx = 0x0098E3FD;
      m.leaf6Eax = 0x3;
      m.leaf6Ecx = 0x1;
      m.maxNonTurboRatio = 0x14;
      m.turboPowerCurrent = true;
      break;
    case 0x206A0:
      m.summary = "client part with package power limits";
      m.leaf1Ecx = 0x1FBAE3FF;
      m.leaf6Eax = 0x77;
      m.leaf6Ecx = 0x9;
      m.maxBasicLeaf = 0xD;
      m.maxNonTurboRatio = 0x22;
      m.powerLimits = true;
      break;
    case 0x206C0:
      m.summary = "six-core two-socket server part with direct cache access";
      m.leaf1Ecx = 0x029EE3FF;
      m.leaf6Eax = 0x7;
      m.leaf6Ecx = 0x9;
      m.maxNonTurboRatio = 0x16;
      m.turboPowerCurrent = true;
      break;
    case 0x206D0:
      m.summary = "eight-core two-socket server part with package power limits";
      m.leaf1Ecx = 0x1FBEE3FF;
      m.leaf6Eax = 0x77;
      m.leaf6Ecx = 0x9;
      m.maxBasicLeaf = 0xD;
      m.machineCheckBanks = 20;
      m.maxNonTurboRatio = 0x1A;
      m.powerLimits = true;
      break;
    case 0x206E0:
      m.summary = "eight-core multi-socket server part";
      m.leaf1Ecx = 0x00BCE3BD;
      m.leaf6Eax = 0x7;
      m.leaf6Ecx = 0x9;
      m.machineCheckBanks = 22;
      m.maxNonTurboRatio = 0x12;
      m.turboPowerCurrent = true;
      break;
    case 0x206F0:
      m.summary = "ten-core multi-socket server part";
      m.leaf1Ecx = 0x02BEE3FF;
      m.leaf6Eax = 0x7;
      m.leaf6Ecx = 0x9;
      m.machineCheckBanks = 22;
      m.maxNonTurboRatio = 0x14;
      m.turboPowerCurrent = true;
      break;
    case 0x306A0:
      m.summary = "client part with package power limits, second generation";
      m.leaf1Ecx = 0x7FBAE3FF;
      m.leaf6Eax = 0x77;
      m.leaf6Ecx = 0x9;
      m.maxBasicLeaf = 0xD;
      m.maxNonTurboRatio = 0x22;
      m.powerLimits = true;
      break;
    default:
      throw std::invalid_argument("the sim models no processor family " + std::to_string(family));
  }
  AddCommon(m);
  // Maximum non-turbo ratio in bits 15:8; programmable ratio limits (bit 28)
  // and power limits (bit 29) on the families that have them.
  uint64_t platformInfo = uint64_t{m.maxNonTurboRatio} << 8 | (1u << 28);
  if (m.powerLimits) platformInfo |= 1u << 29;
  m.msrs[0xCE].value = platformInfo;
  if (m.powerLimits) AddPowerLimits(m);
  if (m.turboPowerCurrent) Add(m, 0x1AC, 0, MsrScope::Package);
  return m;
}

}  // namespace

const std::vector<uint32_t>& KnownFamilies() {
  static const std::vector<uint32_t> families = {0x106A0, 0x206A0, 0x206C0, 0x206D0, 0x206E0, 0x206F0, 0x306A0};
  return families;
}

FamilyModel FamilyModelFor(uint32_t family) { return Make(family); }

}  // namespace sim
