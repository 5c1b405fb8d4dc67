#include "sim/machine/family_model.h"

#include <initializer_list>
#include <iterator>
#include <stdexcept>

#include "lib/signature_families.h"
#include "sim/machine/machine_check_layout.h"

namespace sim {

namespace {

void Add(FamilyModel& m, uint32_t index, uint64_t value, MsrScope scope, bool readOnly = false) {
  MsrDescription description;
  description.value = value;
  description.scope = scope;
  description.readOnly = readOnly;
  m.msrs[index] = description;
}

// Per-family values of the registers below that the model keeps no field for.
struct FamilyExtras {
  uint32_t minRatio = 0;         // MSR 0xCE bits 47:40, the maximum efficiency ratio
  uint64_t turboRatioLimits = 0; // MSR 0x1AD: byte k is the limit with k + 1 active cores
  uint32_t tdpWatts = 0;         // thermal design power (MSR 0x614, 0x610 or 0x1AC)
  bool recoverableMachineCheck = false;  // MSR 0x179 bit 24, with MSR 0x178
};

// Turbo ratio limits: base ratio plus one bin count per active-core count
// (bins[0] is the 1-core limit); cores beyond the part's count read 0.
uint64_t TurboLimits(uint32_t base, std::initializer_list<uint32_t> bins) {
  uint64_t value = 0;
  unsigned k = 0;
  for (uint32_t bin : bins) value |= uint64_t{(base + bin) & 0xFF} << (8 * k++);
  return value;
}

// Registers every family here has.
void AddCommon(FamilyModel& m, const FamilyExtras& x) {
  using S = MsrScope;
  Add(m, 0x17, 0, S::Thread, true);   // platform ID: set per processor
  Add(m, 0x1B, 0, S::Thread);         // APIC base: set per processor
  Add(m, 0x2E, 0, S::Thread);         // its bit 10 is cleared by the per-thread set-up
  Add(m, 0x35, 0, S::Package, true);  // core and thread count: set per package
  Add(m, 0x3A, 0, S::Thread);         // feature control (bit 0 locks it until reset)
  Add(m, 0x3E, 0, S::Thread);
  Add(m, 0x79, 0, S::Thread);         // microcode update trigger
  Add(m, 0x8B, 0, S::Thread);         // microcode revision (high half)
  Add(m, 0xCE, 0, S::Package, true);  // platform information, read-only: set below
  Add(m, 0xE2, 0x00000403, S::Core);  // package C-state configuration
  Add(m, 0xE4, 0x00000814, S::Core);  // I/O capture base
  // 10 variable pairs, fixed ranges, write-combining, SMRR, package range registers.
  uint64_t mtrrCap = 0x50A | (m.smrr ? 0x800 : 0) | (m.packageRangeRegisters ? 0x1000 : 0);
  Add(m, 0xFE, mtrrCap, S::Thread, true);
  // Machine-check capability: bank count, corrected-error interrupts (bit 10,
  // with a second control register per bank), threshold status (bit 11) and,
  // on the parts with recoverable machine checks, bit 24. The bank registers
  // are laid out from it below, as for any machine.
  Add(m, 0x179, 0x1C00 | m.machineCheckBanks | (x.recoverableMachineCheck ? 1u << 24 : 0), S::Thread, true);
  Add(m, 0x17A, 0, S::Thread);  // machine-check global status
  Add(m, 0x194, 0, S::Package); // flex ratio
  Add(m, 0x198, 0, S::Thread, true);
  Add(m, 0x199, 0, S::Thread);  // performance control
  Add(m, 0x19A, 0, S::Thread);
  Add(m, 0x19B, 0, S::Thread);
  Add(m, 0x1A0, 0x0000000000850089ull, S::Thread);  // misc enable
  Add(m, 0x1A2, 0x00640000, S::Package);              // temperature target
  Add(m, 0x1A4, 0, S::Core);    // prefetcher control
  Add(m, 0x1AA, 0, S::Core);    // misc power management
  Add(m, 0x1AD, x.turboRatioLimits, S::Package);  // turbo ratio limits
  Add(m, 0x1B0, 0, S::Thread);  // energy-performance bias
  Add(m, 0x1D9, 0, S::Thread);  // debug control
  if (m.smrr) {
    Add(m, 0x1F2, 0, S::Thread);  // SMRR base
    Add(m, 0x1F3, 0, S::Thread);  // SMRR mask
  }
  if (m.packageRangeRegisters) {
    Add(m, 0x1F4, 0, S::Core);  // package range base: one pair per core
    Add(m, 0x1F5, 0, S::Core);  // package range mask, bit 10 locks the pair
  }
  Add(m, 0x1F8, 0, S::Package);
  Add(m, 0x1F9, 0, S::Thread);  // direct cache access capability
  Add(m, 0x1FC, 0x0004005F, S::Package);  // power control
  // The MTRRs (variable pairs, fixed ranges, default type) are shared by
  // the threads of a core: one thread's write is its sibling's memory map
  // too. Their capability register and the PAT are each thread's own.
  for (uint32_t i = 0; i < 20; ++i) Add(m, 0x200 + i, 0, S::Core);  // variable MTRRs
  for (uint32_t fixed : {0x250u, 0x258u, 0x259u, 0x268u, 0x269u, 0x26Au, 0x26Bu, 0x26Cu, 0x26Du, 0x26Eu, 0x26Fu})
    Add(m, fixed, 0, S::Core);
  Add(m, 0x277, 0x0007040600070406ull, S::Thread);  // PAT
  Add(m, 0x2E0, 0, S::Core);    // no-evict mode (cache as RAM), left off
  Add(m, 0x2FF, 0, S::Core);    // default memory type
  LayMachineCheckRegisters(m.msrs);  // the families' counts are all within the 32 banks modelled
  if (m.leaf1Ecx & (1u << 25)) Add(m, 0x13C, 0, S::Core);  // AES instruction configuration (bit 0 locks)
}

// The power-limit families (IsPowerLimitFamily).
void AddPowerLimits(FamilyModel& m, uint32_t tdpWatts) {
  using S = MsrScope;
  Add(m, 0x601, 0x00000360, S::Package);           // primary plane current limit
  Add(m, 0x602, 0, S::Package);                    // secondary plane current limit
  Add(m, 0x606, 0x000A0E03, S::Package, true);     // power unit
  Add(m, 0x60A, 0, S::Package);                    // package C3 interrupt-response limit
  Add(m, 0x60B, 0, S::Package);                    // package C6 interrupt-response limit
  Add(m, 0x60C, 0, S::Package);                    // package C7 interrupt-response limit
  // Power in units of 1/8 W (MSR 0x606 bits 3:0). Limit 1 at the design
  // power, limit 2 at 1.25 times it, both enabled and clamped.
  const uint64_t tdp = uint64_t{tdpWatts} * 8;
  const uint64_t limit2 = tdp * 5 / 4;
  Add(m, 0x610, (0x00DD8000ull | limit2) << 32 | 0x001D8000ull | tdp, S::Package);  // package power limit
  Add(m, 0x611, 0, S::Package, true);
  Add(m, 0x614, tdp, S::Package, true);  // package power info: thermal design power in bits 14:0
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
  m.powerLimits = IsPowerLimitFamily(family);
  // Every family modelled has SMRR; the package range registers guard the
  // SMRAM of each package on the newer server parts.
  m.packageRangeRegisters = family == kFamily206D0 || family == kFamily206E0 || family == kFamily206F0;
  FamilyExtras x;
  switch (family) {
    case kFamily106A0:
      m.summary = "first-generation quad-core desktop part, one package";
      m.leaf1Ecx = 0x0098E3FD;
      m.leaf6Eax = 0x3;
      m.leaf6Ecx = 0x1;
      m.maxNonTurboRatio = 0x14;
      x.minRatio = 12;
      x.turboRatioLimits = TurboLimits(m.maxNonTurboRatio, {2, 2, 1, 1});
      x.tdpWatts = 130;
      m.turboPowerCurrent = true;
      break;
    case kFamily206A0:
      m.summary = "client part with package power limits";
      m.leaf1Ecx = 0x1FBAE3FF;
      m.leaf6Eax = 0x77;
      m.leaf6Ecx = 0x9;
      m.maxBasicLeaf = 0xD;
      m.maxNonTurboRatio = 0x22;
      x.minRatio = 16;
      x.turboRatioLimits = TurboLimits(m.maxNonTurboRatio, {4, 3, 2, 1});
      x.tdpWatts = 95;
      break;
    case kFamily206C0:
      m.summary = "six-core two-socket server part with direct cache access";
      m.leaf1Ecx = 0x029EE3FF;
      m.leaf6Eax = 0x7;
      m.leaf6Ecx = 0x9;
      m.maxNonTurboRatio = 0x16;
      x.minRatio = 12;
      x.turboRatioLimits = TurboLimits(m.maxNonTurboRatio, {3, 3, 2, 2, 2, 2});
      x.tdpWatts = 95;
      m.turboPowerCurrent = true;
      break;
    case kFamily206D0:
      m.summary = "eight-core two-socket server part with package power limits";
      m.leaf1Ecx = 0x1FBEE3FF;
      m.leaf6Eax = 0x77;
      m.leaf6Ecx = 0x9;
      m.maxBasicLeaf = 0xD;
      m.machineCheckBanks = 20;
      m.maxNonTurboRatio = 0x1A;
      x.minRatio = 12;
      x.turboRatioLimits = TurboLimits(m.maxNonTurboRatio, {7, 7, 6, 6, 5, 5, 4, 4});
      x.tdpWatts = 115;
      break;
    case kFamily206E0:
      m.summary = "eight-core multi-socket server part";
      m.leaf1Ecx = 0x00BCE3BD;
      m.leaf6Eax = 0x7;
      m.leaf6Ecx = 0x9;
      m.machineCheckBanks = 22;
      m.maxNonTurboRatio = 0x12;
      x.minRatio = 8;
      x.turboRatioLimits = TurboLimits(m.maxNonTurboRatio, {3, 3, 2, 2, 1, 1, 1, 1});
      x.tdpWatts = 130;
      x.recoverableMachineCheck = true;
      m.turboPowerCurrent = true;
      break;
    case kFamily206F0:
      m.summary = "ten-core multi-socket server part";
      m.leaf1Ecx = 0x02BEE3FF;
      m.leaf6Eax = 0x7;
      m.leaf6Ecx = 0x9;
      m.machineCheckBanks = 22;
      m.maxNonTurboRatio = 0x14;
      x.minRatio = 8;
      x.turboRatioLimits = TurboLimits(m.maxNonTurboRatio, {2, 2, 1, 1, 1, 1, 1, 1});
      x.tdpWatts = 130;
      x.recoverableMachineCheck = true;
      m.turboPowerCurrent = true;
      break;
    case kFamily306A0:
      m.summary = "client part with package power limits, second generation";
      m.leaf1Ecx = 0x7FBAE3FF;
      m.leaf6Eax = 0x77;
      m.leaf6Ecx = 0x9;
      m.maxBasicLeaf = 0xD;
      m.maxNonTurboRatio = 0x22;
      x.minRatio = 16;
      x.turboRatioLimits = TurboLimits(m.maxNonTurboRatio, {5, 5, 4, 3});
      x.tdpWatts = 77;
      break;
    default:
      throw std::invalid_argument("the sim models no processor family " + std::to_string(family));
  }
  AddCommon(m, x);
  // Maximum non-turbo ratio in bits 15:8, the maximum efficiency ratio in
  // bits 47:40; programmable ratio limits (bit 28) and programmable power
  // limits (bit 29) on the families that have power-limit registers, be they
  // the package limits of MSR 0x610 or the older MSR 0x1AC.
  uint64_t platformInfo = uint64_t{x.minRatio} << 40 | uint64_t{m.maxNonTurboRatio} << 8 | (1u << 28);
  if (m.powerLimits || m.turboPowerCurrent) platformInfo |= 1u << 29;
  m.msrs[0xCE].value = platformInfo;
  if (m.powerLimits) AddPowerLimits(m, x.tdpWatts);
  // Turbo power limit in bits 14:0 (1/8 W) and current limit in bits 30:16
  // (1/8 A), both at the design power, overrides (bits 15, 31) off.
  if (m.turboPowerCurrent) Add(m, 0x1AC, uint64_t{x.tdpWatts * 8} << 16 | x.tdpWatts * 8, MsrScope::Package);
  // Registers only some families have.
  if (family == kFamily106A0 || family == kFamily206C0) Add(m, 0x2E2, 0, MsrScope::Thread);
  if (family == kFamily206D0) Add(m, 0x1F6, 0, MsrScope::Package);
  return m;
}

}  // namespace

const std::vector<uint32_t>& KnownFamilies() {
  static const std::vector<uint32_t> families(std::begin(kKnownSignatureFamilies), std::end(kKnownSignatureFamilies));
  return families;
}

FamilyModel FamilyModelFor(uint32_t family) { return Make(family); }

}  // namespace sim
