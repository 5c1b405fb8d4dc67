// The SMBASE plan: where every processor's SMM entry point and save-state
// area lie in SMRAM, and the layout fields of CPU_SMM_BASES_HOB.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "smm/smbase_plan.h"

namespace {

constexpr uint32_t S = 0x1F000000;  // the SMRAM base of the machines' default register

std::vector<uint32_t> Plan(uint32_t smramBase, uint32_t count, uint32_t bsp, uint32_t* highest = nullptr) {
  std::vector<uint32_t> smbase(count, 0xDEADBEEF);
  uint32_t h = PlanSmmBases(smramBase, count, bsp, smbase.data());
  if (highest != nullptr) *highest = h;
  return smbase;
}

// The counting as the plan is described, without the bound on the first
// block: one counter for every processor, the BSP included; a block is
// full after 31 counts.
std::vector<uint32_t> DescribedPlan(uint32_t smramBase, uint32_t count, uint32_t bsp) {
  std::vector<uint32_t> smbase(count);
  uint32_t counter = 0, next = smramBase - 0x7C00, nextBlock = smramBase + 0x7800;
  for (uint32_t p = 0; p < count; ++p) {
    counter += 1;
    if (p == bsp) {
      smbase[p] = smramBase - 0x8000;
      continue;
    }
    smbase[p] = next;
    if (counter < 31) {
      next += 0x400;
    } else {
      next = nextBlock;
      nextBlock += 0xF800;
      counter = 0;
    }
  }
  return smbase;
}

struct Area {
  uint32_t begin, end;  // [begin, end)
  uint32_t cpu;
  const char* what;
};

// Every processor's entry point (0x400 bytes from SMBASE + 0x8000) and
// save-state area (SMBASE + 0xFC00 to + 0xFFFF).
std::vector<Area> AreasOf(const std::vector<uint32_t>& smbase) {
  std::vector<Area> areas;
  for (uint32_t p = 0; p < smbase.size(); ++p) {
    areas.push_back({smbase[p] + 0x8000, smbase[p] + 0x8400, p, "entry point"});
    areas.push_back({smbase[p] + 0xFC00, smbase[p] + 0x10000, p, "save state"});
  }
  return areas;
}

// The first two areas that overlap, or "" when none do.
std::string FirstOverlap(const std::vector<uint32_t>& smbase) {
  std::vector<Area> areas = AreasOf(smbase);
  std::sort(areas.begin(), areas.end(), [](const Area& a, const Area& b) { return a.begin < b.begin; });
  for (size_t i = 1; i < areas.size(); ++i) {
    if (areas[i].begin < areas[i - 1].end)
      return "processor " + std::to_string(areas[i - 1].cpu) + " " + areas[i - 1].what + " and processor " +
             std::to_string(areas[i].cpu) + " " + areas[i].what;
  }
  return "";
}

}  // namespace

// The cases the layout is known by, SMBASE by SMBASE, with the free space
// the HOB reports.
TEST(SmbasePlan, KnownLayouts) {
  struct Case {
    const char* what;
    uint8_t count, bsp;
    std::vector<std::pair<uint32_t, uint32_t>> expected;  // processor, SMBASE
    uint32_t freeBase;
  };
  const Case cases[] = {
      {"one processor", 1, 0, {{0, S - 0x8000}}, S + 0x8000},
      {"two, the BSP 0", 2, 0, {{0, S - 0x8000}, {1, S - 0x7C00}}, S + 0x8400},
      {"32, the BSP 0: processor 31 opens the second block",
       32, 0, {{0, S - 0x8000}, {1, S - 0x7C00}, {2, S - 0x7800}, {30, S - 0x800}, {31, S + 0x7800}}, S + 0x17800},
      {"the BSP 3 of 4", 4, 3, {{0, S - 0x7C00}, {1, S - 0x7800}, {2, S - 0x7400}, {3, S - 0x8000}}, S + 0x8C00},
      {"the BSP 31 of 32: the first block keeps 30 APs",
       32, 31, {{0, S - 0x7C00}, {29, S - 0x800}, {30, S + 0x7800}, {31, S - 0x8000}}, S + 0x17800},
      {"the BSP 30 of 32: processor 31 opens the second block",
       32, 30, {{0, S - 0x7C00}, {29, S - 0x800}, {30, S - 0x8000}, {31, S + 0x7800}}, S + 0x17800},
      {"the BSP 30 of 31: nothing after it", 31, 30, {{29, S - 0x800}, {30, S - 0x8000}}, S + 0xF800},
  };
  for (const Case& c : cases) {
    SMM_BASES_PLAN plan;
    FillSmmBasesPlan(&plan, S, c.count, c.bsp);
    for (const auto& [cpu, smbase] : c.expected) EXPECT_EQ(plan.SmBase[cpu], smbase) << c.what << ", processor " << cpu;
    EXPECT_EQ(+plan.Fixed.FreeSmramBase, c.freeBase) << c.what;
    EXPECT_EQ(+plan.Fixed.FreeSmramSize, S + 0x400000 - c.freeBase) << c.what;
    EXPECT_EQ(+plan.Fixed.NumberOfCpus, c.count) << c.what;
    EXPECT_EQ(+plan.Fixed.BspCpuNumber, c.bsp) << c.what;
  }
  SMM_BASES_PLAN one;
  FillSmmBasesPlan(&one, S, 1, 0);
  EXPECT_EQ(+one.Fixed.FreeSmramSize, 0x3F8000u);
}

// The layout fields do not depend on the processors: SMRAM, the reserved
// upper half, and the counts as given.
TEST(SmbasePlan, LayoutFieldsFollowTheSmramBase) {
  for (uint32_t base : {0x03000000u, 0x1F000000u, 0x7B000000u, 0xFF000000u}) {
    SMM_BASES_PLAN plan;
    FillSmmBasesPlan(&plan, base, 8, 5);
    EXPECT_EQ(+plan.Fixed.SmramBase, base);
    EXPECT_EQ(+plan.Fixed.SmramSize, 0x800000u);
    EXPECT_EQ(+plan.Fixed.ReservedRegionBase, base + 0x400000);
    EXPECT_EQ(+plan.Fixed.ReservedRegionSize, 0x400000u);
    EXPECT_EQ(plan.SmBase[5], base - 0x8000);
    EXPECT_EQ(+plan.Fixed.FreeSmramBase, base - 0x7C00 + 6 * 0x400 + 0x10000);
  }
}

TEST(SmbasePlan, FreeSmramBaseIsTheSmramBaseWhenNoSmbaseLiesAbove0xBFFFF) {
  EXPECT_EQ(FreeSmramBaseAbove(S, 0), S);
  EXPECT_EQ(FreeSmramBaseAbove(S, 0xBFFFF), S);
  EXPECT_EQ(FreeSmramBaseAbove(S, 0xC0000), 0xD0000u);
  uint32_t highest = 1;
  Plan(S, 0, 0, &highest);
  EXPECT_EQ(highest, 0u);
}

// Every BSP position in machines of 1, 2, 31, 32, 62, 63 and 255
// processors: no two areas overlap, all lie in SMRAM below the reserved
// region, the free space begins above all of them, and the BSP enters at S.
TEST(SmbasePlan, NoTwoAreasOverlapWhereverTheBspIs) {
  for (uint32_t count : {1u, 2u, 31u, 32u, 62u, 63u, 255u}) {
    for (uint32_t bsp = 0; bsp < count; ++bsp) {
      SCOPED_TRACE(std::to_string(count) + " processors, the BSP " + std::to_string(bsp));
      SMM_BASES_PLAN plan;
      FillSmmBasesPlan(&plan, S, static_cast<uint8_t>(count), static_cast<uint8_t>(bsp));
      const std::vector<uint32_t> smbase(plan.SmBase, plan.SmBase + count);
      EXPECT_EQ(FirstOverlap(smbase), "");
      EXPECT_EQ(smbase[bsp], S - 0x8000);
      uint32_t top = 0;
      for (const Area& a : AreasOf(smbase)) {
        EXPECT_GE(a.begin, S) << "processor " << a.cpu << " " << a.what;
        EXPECT_LE(a.end, S + 0x400000) << "processor " << a.cpu << " " << a.what;
        top = std::max(top, a.end);
      }
      EXPECT_GE(+plan.Fixed.FreeSmramBase, top);
      EXPECT_EQ(+plan.Fixed.FreeSmramSize, S + 0x400000 - plan.Fixed.FreeSmramBase);
    }
  }
}

// Wherever the counting as described places every processor without
// overlap (the BSP among the first 30, or nothing after the first block's
// 30 APs), the plan is that placement: existing layouts stay as they were.
// Where it overlaps, the plan differs from it.
TEST(SmbasePlan, IsTheDescribedCountingWhereverThatHasNoOverlap) {
  uint32_t overlapping = 0;
  for (uint32_t count : {1u, 2u, 31u, 32u, 62u, 63u, 255u}) {
    for (uint32_t bsp = 0; bsp < count; ++bsp) {
      SCOPED_TRACE(std::to_string(count) + " processors, the BSP " + std::to_string(bsp));
      const std::vector<uint32_t> described = DescribedPlan(S, count, bsp);
      const std::vector<uint32_t> planned = Plan(S, count, bsp);
      if (FirstOverlap(described).empty()) {
        EXPECT_EQ(planned, described);
      } else {
        ++overlapping;
        EXPECT_GE(bsp, 30u);
        EXPECT_NE(planned, described);
      }
    }
  }
  // The counting as described does overlap with the BSP numbered 30 or more.
  EXPECT_GT(overlapping, 0u);
}
