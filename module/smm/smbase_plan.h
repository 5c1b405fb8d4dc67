// The SMBASE plan: where every processor's SMM entry point and save-state
// area lie in SMRAM, and what CPU_SMM_BASES_HOB says about the layout. Pure
// arithmetic, with no access to the machine.
#pragma once

#include "platform/cpu_smm_bases_hob.h"
#include "platform/types.h"

// The processors a plan can hold: counts and numbers are 8-bit.
constexpr UINT32 kMaxPlannedCpus = 255;

// The HOB's contents for the most processors the module handles: the plan
// the relocation works from, kept whether or not the HOB could be created.
struct SMM_BASES_PLAN {
  CPU_SMM_BASES_HOB Fixed;
  UINT32 SmBase[kMaxPlannedCpus];
};
static_assert(offsetof(SMM_BASES_PLAN, SmBase) == sizeof(CPU_SMM_BASES_HOB));

// Plans the SMBASE of processors 0 to CpuCount − 1 into SmBase and answers
// the highest of them (0 for no processor).
//
// The BSP's entry point is at the SMRAM base S (SMBASE S − 0x8000). The APs
// follow in processor-number order, in blocks whose entry points lie 0x400
// apart and are followed by their save-state areas: the first block has the
// 30 slots S − 0x7C00 to S − 0x800 after the BSP's entry point, every later
// block k ≥ 2 the 31 slots from S + 0x7800 + (k − 2) × 0xF800. One counter
// counts every processor, the BSP included where its number falls, and a
// block is full after 31 counts. The first block is also full once its 30
// slots are taken, wherever the BSP's number falls: with the BSP numbered 30
// or more, a 31st AP in it would get S − 0x400, whose entry point is the
// BSP's save-state area and whose save-state area is the first entry point
// of the next block.
UINT32 PlanSmmBases(UINT32 SmramBase, UINT32 CpuCount, UINT32 BspIndex, UINT32* SmBase);

// The first byte above every planned area: the highest SMBASE + 0x10000
// (where its save-state area ends), or S when that SMBASE is not above
// 0xBFFFF.
UINT32 FreeSmramBaseAbove(UINT32 SmramBase, UINT32 HighestSmbase);

// Fills everything of the HOB's contents after the header and the GUID: the
// layout of SMRAM at SmramBase, the counts and the plan.
void FillSmmBasesPlan(SMM_BASES_PLAN* Plan, UINT32 SmramBase, UINT8 CpuCount, UINT8 BspIndex);
