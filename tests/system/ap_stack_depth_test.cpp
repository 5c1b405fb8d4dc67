// The AP stacks: the module's pages come painted from the foundation, and
// after the boot every numbered AP's page shows how deep anything went into
// it. In the sim the module's C++ frames live on the host threads' stacks,
// so what lands on these pages is only what the module itself stores there
// through the simulated memory; the figure of the real frames comes from the
// QEMU ROM. Either way no AP may go past a quarter of its 4-KB page.
#include <gtest/gtest.h>

#include <string>

#include "mp/mp_context.h"
#include "sim/machine/machine_json.h"
#include "sim/pei/pei_foundation.h"
#include "tests/support/sim_fixture.h"
#include "tests/support/whole_boot.h"

namespace {

constexpr uint32_t kApStackBudget = 0x400;

class ApStackOnEveryPreset : public testing::TestWithParam<std::string> {};

TEST_P(ApStackOnEveryPreset, EveryNumberedApStaysWithinAQuarterOfItsPage) {
  const sim::MachineDescription machine = sim::LoadPreset(GetParam());
  const testing_support::OneBoot run = testing_support::BootOnce(machine);
  const sim::BootRecord& boot = run.boot();
  ASSERT_TRUE(boot.Clean()) << boot.diagnosis;
  for (const sim::ProcessorRecord& p : boot.processors) {
    SCOPED_TRACE("APIC ID " + std::to_string(p.apicId));
    // Every processor the module numbered but the one it returned on holds a page.
    const bool hasPage = p.moduleNumber && boot.finalBspApicId != p.apicId;
    ASSERT_EQ(p.apStackDeepest.has_value(), hasPage);
    if (hasPage) {
      EXPECT_LE(*p.apStackDeepest, kApStackBudget);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(ApStack, ApStackOnEveryPreset, testing::ValuesIn(testing_support::PresetNames()),
                         [](const testing::TestParamInfo<std::string>& info) {
                           return testing_support::TestNameOf(info.param);
                         });

// The measurement itself: a store into a painted page is found at its depth.
TEST(ApStack, PaintedDepthFindsTheDeepestStore) {
  const sim::MachineDescription machine = sim::LoadPreset(testing_support::PresetNames().front());
  sim::PeiFoundation pei(machine, 0, [](uint32_t) {}, [] { return uint64_t{0}; });
  UINT64 pages = 0;
  ASSERT_EQ(pei.AllocatePages(4, 2, &pages), EFI_SUCCESS);
  const uint32_t top = static_cast<uint32_t>(pages) + 2 * kApStackSize;
  EXPECT_EQ(pei.PaintedDepth(top, kApStackSize), 0u);
  U32ToPointer<volatile uint8_t>(top - 100)[0] = 0;
  U32ToPointer<volatile uint8_t>(top - 4)[0] = 0;
  EXPECT_EQ(pei.PaintedDepth(top, kApStackSize), 100u);
  // The page below is its own: untouched.
  EXPECT_EQ(pei.PaintedDepth(top - kApStackSize, kApStackSize), 0u);
  EXPECT_FALSE(pei.PaintedDepth(top + kApStackSize, kApStackSize).has_value());
}

}  // namespace
