/*
 * Assigns each processor an SMBASE so that entry points and save-state areas interleave in SMRAM
 * without overlapping, then derives the free space above them. FillSmmBasesPlan drives the work:
 * the highest SMBASE found by PlanSmmBases decides where free SMRAM starts.
 */
#include "smm/smbase_plan.h"

#include "smm/smm_layout.h"
#include "smm/smram_base.h"

namespace {

constexpr UINT32 kBlockSize = 31;          // counts of a block
constexpr UINT32 kFirstBlockApSlots = 30;  // the BSP's entry point takes the first
// A block's 31 entry points, then its 31 save-state areas.
constexpr UINT32 kBlockStride = 2 * kBlockSize * kSmbaseStride;
static_assert(kBlockStride == 0xF800);
// The second block's entry points begin where the save-state area of the
// first block's last AP ends.
constexpr UINT32 kSecondBlockOffset = 0x7800;
static_assert(kSecondBlockOffset + kSmmEntryOffset ==
              kFirstBlockApSlots * kSmbaseStride + kSmmSaveStateOffset + kSmmSaveStateSize - kSmmEntryOffset);

}  // namespace

// SmBase must hold CpuCount entries. With BspIndex 0, processor 30 is the first block's last AP,
// and processor 31 gets SmramBase + 0x7800.
UINT32 PlanSmmBases(UINT32 SmramBase, UINT32 CpuCount, UINT32 BspIndex, UINT32* SmBase) {
  UINT32 counter = 0;
  UINT32 next = SmramBase - kSmmEntryOffset + kSmbaseStride;
  UINT32 nextBlock = SmramBase + kSecondBlockOffset;
  bool inFirstBlock = true;
  UINT32 firstBlockAps = 0;
  UINT32 highest = 0;
  for (UINT32 p = 0; p < CpuCount; ++p) {
    ++counter;
    UINT32 smbase = SmramBase - kSmmEntryOffset;
    if (p != BspIndex) {
      smbase = next;
      if (inFirstBlock) ++firstBlockAps;
      // The second test closes the first block when the BSP's number lies beyond it. The first
      // uses >= because the BSP is counted too and can bring the counter to 31 without closing a
      // later block.
      const bool blockFull = counter >= kBlockSize || (inFirstBlock && firstBlockAps == kFirstBlockApSlots);
      if (!blockFull) {
        next += kSmbaseStride;
      } else {
        next = nextBlock;
        nextBlock += kBlockStride;
        counter = 0;
        inFirstBlock = false;
      }
    }
    SmBase[p] = smbase;
    if (smbase > highest) highest = smbase;
  }
  return highest;
}

UINT32 FreeSmramBaseAbove(UINT32 SmramBase, UINT32 HighestSmbase) {
  // The save-state area of the highest SMBASE ends 0x10000 above it.
  return HighestSmbase > 0xBFFFF ? HighestSmbase + 0x10000 : SmramBase;
}

void FillSmmBasesPlan(SMM_BASES_PLAN* Plan, UINT32 SmramBase, UINT8 CpuCount, UINT8 BspIndex) {
  CPU_SMM_BASES_HOB& fixed = Plan->Fixed;
  fixed.SmramBase = SmramBase;
  fixed.SmramSize = kSmramSize;
  fixed.ReservedRegionBase = SmramBase + kReservedRegionOffset;
  fixed.ReservedRegionSize = kReservedRegionSize;
  fixed.NumberOfCpus = CpuCount;
  fixed.BspCpuNumber = BspIndex;
  const UINT32 highest = PlanSmmBases(SmramBase, CpuCount, BspIndex, Plan->SmBase);
  fixed.FreeSmramBase = FreeSmramBaseAbove(SmramBase, highest);
  // The subtraction is unsigned, so the planned areas and the reserved region must fit in
  // kSmramSize together.
  fixed.FreeSmramSize = SmramBase + kSmramSize - fixed.FreeSmramBase - kReservedRegionSize;
}
