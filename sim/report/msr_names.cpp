/*
 * Turns a register number into a readable name. MsrName looks through a constant table of single
 * registers first and then tries three number ranges, for which it computes the name from the
 * offset. It keeps no state, so calls may come in any order.
 */
#include "sim/report/msr_names.h"

namespace sim {

namespace {

// The name points to a string literal, so the table owns no memory and can be constexpr.
struct Named {
  uint32_t msr;
  const char* name;
};

// The single registers: those the module names, and those the platform
// holds for it (microcode revision, SMRR mask).
constexpr Named kSingle[] = {
    {0x17, "PLATFORM_ID"},
    {0x1B, "APIC_BASE"},
    {0x2E, "MSR_2E"},
    {0x35, "CORE_THREAD_COUNT"},
    {0x3A, "FEATURE_CONTROL"},
    {0x3E, "MSR_3E"},
    {0x79, "MICROCODE_UPDATE_TRIGGER"},
    {0x8B, "MICROCODE_REVISION"},
    {0xCE, "PLATFORM_INFO"},
    {0xE2, "PKG_CST_CONFIG"},
    {0xE4, "IO_CAPTURE_BASE"},
    {0xFE, "MTRR_CAP"},
    {0x13C, "AES_CONFIGURATION"},
    {0x178, "MCG_STATUS"},
    {0x179, "MCG_CAP"},
    {0x17B, "MCG_CTL"},
    {0x194, "FLEX_RATIO"},
    {0x199, "PERF_CTL"},
    {0x1A0, "MISC_ENABLE"},
    {0x1A4, "PREFETCH_CONTROL"},
    {0x1AA, "MISC_PWR_MGMT"},
    {0x1AC, "TURBO_POWER_CURRENT_LIMIT"},
    {0x1AD, "TURBO_RATIO_LIMIT"},
    {0x1B0, "ENERGY_PERF_BIAS"},
    {0x1F2, "SMRR_PHYS_BASE"},
    {0x1F3, "SMRR_PHYS_MASK"},
    {0x1F4, "PACKAGE_RANGE_BASE"},
    {0x1F5, "PACKAGE_RANGE_MASK"},
    {0x1F6, "MSR_1F6"},
    {0x1F8, "DCA_ENABLE"},
    {0x1F9, "DCA_CAPABILITY"},
    {0x1FC, "POWER_CTL"},
    {0x250, "MTRR_FIX_64K_00000"},
    {0x258, "MTRR_FIX_16K_80000"},
    {0x259, "MTRR_FIX_16K_A0000"},
    {0x268, "MTRR_FIX_4K_C0000"},
    {0x269, "MTRR_FIX_4K_C8000"},
    {0x26A, "MTRR_FIX_4K_D0000"},
    {0x26B, "MTRR_FIX_4K_D8000"},
    {0x26C, "MTRR_FIX_4K_E0000"},
    {0x26D, "MTRR_FIX_4K_E8000"},
    {0x26E, "MTRR_FIX_4K_F0000"},
    {0x26F, "MTRR_FIX_4K_F8000"},
    {0x2E0, "NO_EVICT_MODE"},
    {0x2E2, "MSR_2E2"},
    {0x2FF, "MTRR_DEFAULT_TYPE"},
    {0x601, "PP0_CURRENT_LIMIT"},
    {0x602, "PP1_CURRENT_LIMIT"},
    {0x606, "POWER_UNIT"},
    {0x60A, "PKGC3_IRTL"},
    {0x60B, "PKGC6_IRTL"},
    {0x60C, "PKGC7_IRTL"},
    {0x610, "PKG_POWER_LIMIT"},
    {0x614, "PKG_POWER_INFO"},
    {0x638, "PP0_POWER_LIMIT"},
    {0x640, "PP1_POWER_LIMIT"},
    {0x802, "X2APIC_ID"},
    {0x803, "X2APIC_VERSION"},
    {0x80F, "X2APIC_SVR"},
    {0x830, "X2APIC_ICR"},
    {0x835, "X2APIC_LINT0"},
    {0x836, "X2APIC_LINT1"},
};

constexpr uint32_t kVariableMtrrs = 0x200;  // pair n: base 0x200 + 2n, mask 0x201 + 2n
// Ten pairs cover 0x200 to 0x213. Raising this far enough to reach 0x250 would run into the
// fixed-range MTRRs of the table.
constexpr uint32_t kVariableMtrrPairs = 10;
constexpr uint32_t kBankControl2 = 0x280;  // bank i: 0x280 + i
constexpr uint32_t kBanks = 0x400;         // bank i: 0x400 + 4i control, status, address, misc
// Limits both bank ranges: 0x280 to 0x29F for the CTL2 registers and 0x400 to 0x47F for the groups
// of four.
constexpr uint32_t kMaxBanks = 32;

}  // namespace

// The table is searched before the ranges, so a single entry would win over a computed name for
// the same number.
std::string MsrName(uint32_t msr) {
  for (const Named& n : kSingle)
    if (n.msr == msr) return n.name;
  // Even numbers are bases and odd ones masks: 0x207 has offset 7, which is odd, and 7 / 2 = 3
  // gives MTRR_PHYS_MASK3.
  if (msr >= kVariableMtrrs && msr < kVariableMtrrs + 2 * kVariableMtrrPairs)
    return std::string((msr & 1) ? "MTRR_PHYS_MASK" : "MTRR_PHYS_BASE") + std::to_string((msr - kVariableMtrrs) / 2);
  if (msr >= kBankControl2 && msr < kBankControl2 + kMaxBanks) return "MC" + std::to_string(msr - kBankControl2) + "_CTL2";
  // Four registers a bank: 0x415 has offset 21, so 21 / 4 = 5 is the bank and 21 % 4 = 1 picks
  // "_STATUS", giving MC5_STATUS. The order of kPart must match the register order.
  if (msr >= kBanks && msr < kBanks + 4 * kMaxBanks) {
    static const char* const kPart[] = {"_CTL", "_STATUS", "_ADDR", "_MISC"};
    return "MC" + std::to_string((msr - kBanks) / 4) + kPart[(msr - kBanks) % 4];
  }
  return "";
}

}  // namespace sim
