// The MTRR plan: memory from 0 up to a top write-back (the fixed ranges keep
// 0xA0000 to 0xFFFFF uncacheable), everything above it uncacheable, and an
// 8-MB write-back window right below 4 GB over the flash part. Built once on
// the BSP into an MTRR_SETTINGS_TABLE that every processor then writes.
// docs/mtrr-plan.md walks through the plans with examples.
#pragma once

#include "mtrr/mtrr_table.h"
#include "platform/types.h"

// 0 for 0, else 2 to the power of the index of the highest set bit.
UINT64 HighestPowerOfTwo(UINT64 X);

// Top itself when it is a power of two, else the next power of two above
// it: HighestPowerOfTwo of Top shifted left by 1, in 64 bits (a Top above
// 2^63, far above any physical address, loses its top bit). 0 for 0.
UINT64 MtrrRoundUpToPowerOfTwo(UINT64 Top);

// The mask MSR value of a variable range of Size bytes (a power of two):
// (NOT (Size - 1)) + the valid bit, cut to the physical address width.
UINT64 MtrrMaskValue(UINT64 Size, UINT64 AddressMask);

// The variable pairs the plan uses: bits 7:0 of MSR 0xFE, bounded by the 20
// pairs the table holds. Pairs above the bound are not in the table, so the
// module never writes them: they keep whatever the processor holds.
UINT32 MtrrPlannedPairCount();

// 2^W - 1, W being the physical-address width (GetPhysicalAddressBits; all
// ones from 64 bits up).
UINT64 MtrrPhysicalAddressMask();

// Fills Table (cleared by the caller, as the entry does) with the plan for
// the memory below MemoryTop, on the processor that runs it: the pair count
// and address width are its own, and the flash window is taken only where
// that processor's highest planned mask MSR reads 0.
void BuildMtrrSettings(UINT64 MemoryTop, MTRR_SETTINGS_TABLE* Table);

// The planning steps. LimitMsr is 0x200 + 2 * pairs: no pair at or above it
// is written, except the cover pair 0 of MtrrPlanCoverAndCarve.
//
// Write-back ranges of decreasing powers of two stacked upward from 0, one
// pair each. FALSE when the pairs run out before Top; the variable pairs
// below LimitMsr are then all reset to 0.
BOOLEAN MtrrPlanStacked(UINT64 Top, UINT64 AddressMask, UINT32 LimitMsr, MTRR_SETTINGS_TABLE* Table);
// One write-back range from 0 to the next power of two at or above Top, then
// uncacheable ranges carved from its top down until the uncacheable part
// begins at Top; carve-outs that find no pair are dropped. A Top of 0 plans
// nothing.
void MtrrPlanCoverAndCarve(UINT64 Top, UINT64 AddressMask, UINT32 LimitMsr, MTRR_SETTINGS_TABLE* Table);
// The flash window 0xFF800000 to 0xFFFFFFFF, write-back, in the highest of
// PairCount pairs, left out when the plan uses that pair or the processor
// running the plan holds a non-zero value in its mask MSR.
void MtrrAddFlashRange(UINT32 PairCount, UINT64 AddressMask, MTRR_SETTINGS_TABLE* Table);
