// The MTRR plan built on the BSP: the tables for a memory top, by the
// number of variable pairs, the address width and the processor's own mask
// MSRs. Every expected pair below is worked out by hand from the plan rules
// (docs/mtrr-plan.md); masks are for 36-bit physical addresses unless a case
// says otherwise.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "mtrr/mtrr_plan.h"
#include "tests/support/sim_fixture.h"

namespace {

struct Pair {
  uint32_t n;  // pair n: MSRs 0x200 + 2n and 0x201 + 2n
  uint64_t base;
  uint64_t mask;
};

struct PlanCase {
  const char* what;
  uint64_t memoryTop;
  uint32_t mtrrCap;         // MSR 0xFE: bits 7:0 are the variable pair count
  std::string msrs;         // further MSRs of the machine
  unsigned addressBits;     // CPUID 0x80000008 EAX bits 7:0
  uint32_t plannedPairs;    // the pairs the table holds
  std::vector<Pair> pairs;  // every pair that is not 0
};

constexpr uint64_t kWb = 6;
constexpr Pair FlashIn(uint32_t n) { return {n, 0xFF800000 + kWb, 0xFFF800800}; }

std::string Hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof(text), "\"0x%llx\"", static_cast<unsigned long long>(value));
  return text;
}

// The fixed ranges every plan starts with.
const MTRR_SETTING kFixed[11] = {
    {0x250, 0, 0x0606060606060606ull}, {0x258, 0, 0x0606060606060606ull}, {0x259, 0, 0}, {0x268, 0, 0},
    {0x269, 0, 0}, {0x26A, 0, 0}, {0x26B, 0, 0}, {0x26C, 0, 0}, {0x26D, 0, 0}, {0x26E, 0, 0}, {0x26F, 0, 0},
};

std::vector<MTRR_SETTING> ExpectedTable(const PlanCase& c) {
  std::vector<MTRR_SETTING> table(kFixed, kFixed + 11);
  for (uint32_t msr = 0x200; msr < 0x200 + 2 * c.plannedPairs; ++msr) table.push_back({msr, 0, 0});
  for (const Pair& p : c.pairs) {
    table[11 + 2 * p.n].MsrValue = p.base;
    table[12 + 2 * p.n].MsrValue = p.mask;
  }
  table.push_back({0, 0, 0});
  return table;
}

constexpr uint32_t kReservedPattern = 0xA5A5A5A5;

// The entry's table with room behind it, cleared as the entry clears it:
// index and value 0, the reserved words left as they were.
struct GuardedTable {
  MTRR_SETTINGS_TABLE table;
  uint8_t guard[64];
};

void RunPlan(const PlanCase& c) {
  std::string json = R"("physicalAddressBits": )" + std::to_string(c.addressBits) + R"(, "msrs": {"0xfe": )" +
                     Hex(c.mtrrCap) + (c.msrs.empty() ? "" : ", " + c.msrs) + "}";
  GuardedTable guarded;
  std::memset(&guarded, 0xEE, sizeof(guarded));
  for (MTRR_SETTING& e : guarded.table.Entries) {
    e.MsrIndex = 0;
    e.MsrValue = 0;
    e.Reserved = kReservedPattern;
  }
  auto machine = testing_support::OneProcessorMachine("0x206a7", json);
  testing_support::RunOnBootProcessor(machine, [&](sim::Platform& platform) {
    BuildMtrrSettings(c.memoryTop, &guarded.table);
    EXPECT_TRUE(platform.Msrs().Faults().empty()) << c.what << ": the plan read an MSR the processor lacks";
  });

  // Up to the terminator the table is the plan; MtrrWriteTable stops there.
  std::vector<MTRR_SETTING> expected = ExpectedTable(c);
  for (size_t i = 0; i < expected.size(); ++i) {
    const MTRR_SETTING& got = guarded.table.Entries[i];
    EXPECT_EQ(got.MsrIndex, expected[i].MsrIndex) << c.what << ", entry " << i;
    EXPECT_EQ(got.MsrValue, expected[i].MsrValue)
        << c.what << ", entry " << i << " (MSR 0x" << std::hex << expected[i].MsrIndex << ")";
  }
  for (size_t i = 0; i < kMtrrTableEntryCount; ++i)
    EXPECT_EQ(guarded.table.Entries[i].Reserved, kReservedPattern) << c.what << ", entry " << i;
  for (uint8_t byte : guarded.guard) EXPECT_EQ(byte, 0xEE) << c.what << ": written past the table";
}

}  // namespace

TEST(HighestPowerOfTwo, KeepsOnlyTheHighestSetBitAndIsZeroForZero) {
  const struct {
    uint64_t x, expected;
  } cases[] = {
      {0, 0},
      {1, 1},
      {3, 2},
      {0x7B800000, 0x40000000},
      {0x80000000, 0x80000000},
      {0xFFFFFFFF, 0x80000000},
      {0x100000000, 0x100000000},
      {0x1FFFFF000, 0x100000000},
      {0x8000000000000005, 0x8000000000000000},
      {~0ull, 0x8000000000000000},
  };
  for (const auto& c : cases) EXPECT_EQ(HighestPowerOfTwo(c.x), c.expected) << std::hex << c.x;
}

TEST(BuildMtrrSettings, PlansBelowFourGbCoverAndCarveFromOnePowerOfTwo) {
  const PlanCase cases[] = {
      {"2 GB, ten pairs: one cover, the flash window in the highest pair", 0x80000000, 0xD0A, "", 36, 10,
       {{0, kWb, 0xF80000800}, FlashIn(9)}},
      {"2 GB, eight pairs", 0x80000000, 0xD08, "", 36, 8, {{0, kWb, 0xF80000800}, FlashIn(7)}},
      {"2 GB - 72 MB, ten pairs: 64 MB and 8 MB carved from the top of 2 GB", 0x7B800000, 0xD0A, "", 36, 10,
       {{0, kWb, 0xF80000800}, {1, 0x7C000000, 0xFFC000800}, {2, 0x7B800000, 0xFFF800800}, FlashIn(9)}},
      {"2 GB - 72 MB, eight pairs", 0x7B800000, 0xD08, "", 36, 8,
       {{0, kWb, 0xF80000800}, {1, 0x7C000000, 0xFFC000800}, {2, 0x7B800000, 0xFFF800800}, FlashIn(7)}},
      {"2 GB - 72 MB, 32-bit physical addresses", 0x7B800000, 0xD0A, "", 32, 10,
       {{0, kWb, 0x80000800}, {1, 0x7C000000, 0xFC000800}, {2, 0x7B800000, 0xFF800800},
        {9, 0xFF800000 + kWb, 0xFF800800}}},
      {"2 GB - 21 MB, three pairs: the 1-MB carve-out finds no pair and is dropped", 0x7EB00000, 0xD03, "", 36, 3,
       {{0, kWb, 0xF80000800}, {1, 0x7F000000, 0xFFF000800}, {2, 0x7EC00000, 0xFFFC00800}}},
  };
  for (const PlanCase& c : cases) RunPlan(c);
}

TEST(BuildMtrrSettings, PlansFromFourGbUpStackWriteBackRangesUntilThePairsRunOut) {
  const PlanCase cases[] = {
      {"3 GB, ten pairs: 2 GB at 0 and 1 GB at 2 GB", 0xC0000000, 0xD0A, "", 36, 10,
       {{0, kWb, 0xF80000800}, {1, 0x80000000 + kWb, 0xFC0000800}, FlashIn(9)}},
      {"3 GB, eight pairs", 0xC0000000, 0xD08, "", 36, 8,
       {{0, kWb, 0xF80000800}, {1, 0x80000000 + kWb, 0xFC0000800}, FlashIn(7)}},
      {"0xFF800000, ten pairs: nine stacked ranges from 2 GB down to 8 MB, the flash in the tenth", 0xFF800000, 0xD0A,
       "", 36, 10,
       {{0, kWb, 0xF80000800},
        {1, 0x80000000 + kWb, 0xFC0000800},
        {2, 0xC0000000 + kWb, 0xFE0000800},
        {3, 0xE0000000 + kWb, 0xFF0000800},
        {4, 0xF0000000 + kWb, 0xFF8000800},
        {5, 0xF8000000 + kWb, 0xFFC000800},
        {6, 0xFC000000 + kWb, 0xFFE000800},
        {7, 0xFE000000 + kWb, 0xFFF000800},
        {8, 0xFF000000 + kWb, 0xFFF800800},
        FlashIn(9)}},
      // Eight stacked ranges leave 8 MB over: 4 GB covered, the 8 MB below 4 GB
      // carved out uncacheable, and the flash window on the same range (where
      // the uncacheable carve-out wins).
      {"0xFF800000, eight pairs: the stacked plan runs out and cover-and-carve takes over", 0xFF800000, 0xD08, "", 36,
       8, {{0, kWb, 0xF00000800}, {1, 0xFF800000, 0xFFF800800}, FlashIn(7)}},
      {"0xFF000000, eight pairs: eight stacked ranges fill every pair", 0xFF000000, 0xD08, "", 36, 8,
       {{0, kWb, 0xF80000800},
        {1, 0x80000000 + kWb, 0xFC0000800},
        {2, 0xC0000000 + kWb, 0xFE0000800},
        {3, 0xE0000000 + kWb, 0xFF0000800},
        {4, 0xF0000000 + kWb, 0xFF8000800},
        {5, 0xF8000000 + kWb, 0xFFC000800},
        {6, 0xFC000000 + kWb, 0xFFE000800},
        {7, 0xFE000000 + kWb, 0xFFF000800}}},
      // Ten stacked ranges get no further than 8 GB - 8 MB; the failed plan's
      // pairs 8 and 9 must not survive into the cover-and-carve plan, where
      // they would be stray ranges and keep the flash window out.
      {"8 GB - 4 KB, ten pairs: no pair of the failed stacked plan is left behind", 0x1FFFFF000, 0xD0A, "", 36, 10,
       {{0, kWb, 0xE00000800}, {1, 0x1FFFFF000, 0xFFFFFF800}, FlashIn(9)}},
  };
  for (const PlanCase& c : cases) RunPlan(c);
}

TEST(BuildMtrrSettings, TheFlashWindowTakesTheHighestPairOnlyWhenNeitherPlanNorProcessorUsesIt) {
  const PlanCase cases[] = {
      {"the processor's pair 9 mask MSR is already set", 0x80000000, 0xD0A, R"("0x213": "0xfff800800")", 36, 10,
       {{0, kWb, 0xF80000800}}},
      {"only the valid bit of pair 9 is set", 0x80000000, 0xD0A, R"("0x213": "0x800")", 36, 10,
       {{0, kWb, 0xF80000800}}},
      // A set lower pair does not matter: only the highest one is looked at.
      {"the processor's pair 8 mask MSR is set", 0x80000000, 0xD0A, R"("0x211": "0xfff800800")", 36, 10,
       {{0, kWb, 0xF80000800}, FlashIn(9)}},
      {"the plan itself uses the highest of three pairs", 0x7B800000, 0xD03, "", 36, 3,
       {{0, kWb, 0xF80000800}, {1, 0x7C000000, 0xFFC000800}, {2, 0x7B800000, 0xFFF800800}}},
  };
  for (const PlanCase& c : cases) RunPlan(c);
}

TEST(BuildMtrrSettings, PairCountsAndTopsAtTheEdges) {
  const PlanCase cases[] = {
      // The table holds 20 pairs. Pairs 20 to 29 are not in the plan and the
      // table never writes them; the flash goes into pair 19, the highest one
      // the table holds, and MSR 0x23B, the processor's highest mask, is not
      // read (the machine lacks it: a read would be a fault).
      {"30 pairs reported: the plan holds 20", 0x80000000, 0xD1E, R"("0x227": "0")", 36, 20,
       {{0, kWb, 0xF80000800}, FlashIn(19)}},
      {"255 pairs reported: the plan holds 20", 0x7B800000, 0xDFF, R"("0x227": "0")", 36, 20,
       {{0, kWb, 0xF80000800}, {1, 0x7C000000, 0xFFC000800}, {2, 0x7B800000, 0xFFF800800}, FlashIn(19)}},
      {"no variable pair: the fixed ranges and the terminator", 0x80000000, 0xD00, "", 36, 0, {}},
      // A cover of size 0 would be the valid bit alone: all memory write-back.
      {"a memory top of 0 plans no write-back range", 0, 0xD0A, "", 36, 10, {FlashIn(9)}},
  };
  for (const PlanCase& c : cases) RunPlan(c);
}
