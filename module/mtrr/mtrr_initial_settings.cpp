/*
 * Holds the starting MTRR values, which BuildMtrrSettings copies row by row before its plans fill
 * in the variable pairs.
 */
#include "mtrr/mtrr_table.h"

namespace {
// Each byte is the type of one range, 6 being write-back: eight 64-KB ranges cover 0x80000 bytes.
constexpr UINT64 kEightWriteBackRanges = 0x0606060606060606ull;
}  // namespace

// Fixed ranges must stay first, because the copy is cut short by pair count: with 4 pairs only the
// first 8 variable rows follow them. The extra zero row ends the copy when there are more than 8
// pairs.
const MTRR_SETTING MtrrInitialSettings[kMtrrInitialSettingCount + 1] = {
    {MSR_MTRR_FIX_64K_00000, 0, kEightWriteBackRanges},  // 0 to 0x7FFFF, 64-KB ranges
    {MSR_MTRR_FIX_16K_80000, 0, kEightWriteBackRanges},  // 0x80000 to 0x9FFFF, 16-KB ranges
    {MSR_MTRR_FIX_16K_A0000, 0, 0},                      // 0xA0000 to 0xBFFFF, uncacheable
    {MSR_MTRR_FIX_4K_C0000 + 0, 0, 0},                   // 0xC0000 to 0xFFFFF in 4-KB ranges
    {MSR_MTRR_FIX_4K_C0000 + 1, 0, 0},
    {MSR_MTRR_FIX_4K_C0000 + 2, 0, 0},
    {MSR_MTRR_FIX_4K_C0000 + 3, 0, 0},
    {MSR_MTRR_FIX_4K_C0000 + 4, 0, 0},
    {MSR_MTRR_FIX_4K_C0000 + 5, 0, 0},
    {MSR_MTRR_FIX_4K_C0000 + 6, 0, 0},
    {MSR_MTRR_FIX_4K_C0000 + 7, 0, 0},
    {MSR_MTRR_PHYS_BASE0 + 0x0, 0, 0},  // variable pairs 0 to 7, disabled
    {MSR_MTRR_PHYS_BASE0 + 0x1, 0, 0},
    {MSR_MTRR_PHYS_BASE0 + 0x2, 0, 0},
    {MSR_MTRR_PHYS_BASE0 + 0x3, 0, 0},
    {MSR_MTRR_PHYS_BASE0 + 0x4, 0, 0},
    {MSR_MTRR_PHYS_BASE0 + 0x5, 0, 0},
    {MSR_MTRR_PHYS_BASE0 + 0x6, 0, 0},
    {MSR_MTRR_PHYS_BASE0 + 0x7, 0, 0},
    {MSR_MTRR_PHYS_BASE0 + 0x8, 0, 0},
    {MSR_MTRR_PHYS_BASE0 + 0x9, 0, 0},
    {MSR_MTRR_PHYS_BASE0 + 0xA, 0, 0},
    {MSR_MTRR_PHYS_BASE0 + 0xB, 0, 0},
    {MSR_MTRR_PHYS_BASE0 + 0xC, 0, 0},
    {MSR_MTRR_PHYS_BASE0 + 0xD, 0, 0},
    {MSR_MTRR_PHYS_BASE0 + 0xE, 0, 0},
    {MSR_MTRR_PHYS_BASE0 + 0xF, 0, 0},
    {0, 0, 0},
};
