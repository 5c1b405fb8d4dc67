// The flex ratio (Setup 0x40, at most the maximum non-turbo ratio 0x22 of
// family 0x206A0): a new one costs exactly one platform reset, with the
// marker in CMOS 0x54 set before it and cleared on the boot after. One
// processor, so that no other thread touches MSR 0x194 meanwhile.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/support/mp_fixture.h"
#include "tests/support/power_machines.h"

using testing_support::Machine;
using testing_support::WrittenMsr;

namespace {

sim::SequenceResult Boots(const std::string& fields) {
  auto result = testing_support::BootSequence(Machine(fields));
  for (const auto& boot : result.boots) EXPECT_TRUE(boot.Clean()) << boot.diagnosis;
  return result;
}

}  // namespace

TEST(FlexRatio, ANewRatioCostsOneResetAndTheBootAfterItNone) {
  const auto result = Boots(R"("variables": {"Setup": {"patches": {"0x40": "1e"}}})");
  ASSERT_EQ(result.boots.size(), 2u);
  const sim::BootRecord& first = result.boots[0];
  EXPECT_EQ(first.outcome, sim::BootOutcome::Reset);
  ASSERT_TRUE(first.reset.has_value());
  EXPECT_EQ(first.reset->value, 6);
  EXPECT_EQ(first.delayPortWrites, 10u);
  EXPECT_EQ(first.cmos.bytes[0x54], 0xFF);
  EXPECT_EQ(WrittenMsr(first.processors[0], 0x194), 0x11E00u);  // the ratio, enabled

  const sim::BootRecord& second = result.boots[1];
  EXPECT_EQ(second.outcome, sim::BootOutcome::Completed);
  EXPECT_FALSE(second.reset.has_value());
  EXPECT_EQ(second.cmos.written.count(0x54), 1u);
  EXPECT_EQ(second.cmos.bytes[0x54], 0);
  EXPECT_EQ(WrittenMsr(second.processors[0], 0x194).value_or(0) & 0xFF00, 0x1E00u);
}

// The boot after the reset finds the ratio in force and leaves it: MSR
// 0x194 is kept across the reset and MSR 0xCE reads the flex ratio as the
// maximum non-turbo ratio, so only the enable is cleared, as on every boot.
TEST(FlexRatio, TheBootAfterTheResetFindsTheRatioInForce) {
  const auto result = Boots(R"("variables": {"Setup": {"patches": {"0x40": "1e"}}})");
  ASSERT_EQ(result.boots.size(), 2u);
  EXPECT_EQ(WrittenMsr(result.boots[1].processors[0], 0x194), 0x1E00u);
}

// After the reset the package runs at the flex ratio: MSR 0xCE reads it as
// the maximum non-turbo ratio, so manual turbo limits of 0x20 (below the
// part's own 0x22, above the flex ratio 0x1E) pass the bound on the second
// boot. The first boot resets before its turbo step.
TEST(FlexRatio, TheBootAfterTheResetBoundsTheTurboLimitsByTheFlexRatio) {
  const auto result = Boots(R"("variables": {"Setup": {"patches": {"0x40": "1e", "0x6c": "26202020", "0x731": "02"}}})");
  ASSERT_EQ(result.boots.size(), 2u);
  EXPECT_EQ(WrittenMsr(result.boots[0].processors[0], 0x1AD), std::nullopt);
  const std::vector<sim::KeptRegister>& kept = result.boots[0].keptAcrossReset;
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].msr, 0x194u);
  EXPECT_EQ(kept[0].value, 0x11E00u);
  EXPECT_EQ(kept[1].msr, 0xCEu);
  EXPECT_EQ(kept[1].value & 0xFF00, 0x1E00u);
  EXPECT_EQ(WrittenMsr(result.boots[1].processors[0], 0x1AD), 0x20202026u);
  EXPECT_TRUE(result.boots[1].keptAcrossReset.empty());
}

TEST(FlexRatio, TheRatioAlreadyInForceWritesNothingAndClearsTheMarker) {
  const auto result = Boots(R"("msrs": {"0x194": "0x1e00"}, "cmos": {"0x54": "0xff"},
      "variables": {"Setup": {"patches": {"0x40": "1e"}}})");
  ASSERT_EQ(result.boots.size(), 1u);
  EXPECT_FALSE(result.boots[0].reset.has_value());
  EXPECT_EQ(result.boots[0].cmos.bytes[0x54], 0);
  EXPECT_EQ(WrittenMsr(result.boots[0].processors[0], 0x194), 0x1E00u);  // never enabled
}

// The reset was issued and the ratio still differs: written again, no reset.
TEST(FlexRatio, AMarkerAlreadySetMeansNoSecondReset) {
  const auto result = Boots(R"("cmos": {"0x54": "0xff"}, "variables": {"Setup": {"patches": {"0x40": "1e"}}})");
  ASSERT_EQ(result.boots.size(), 1u);
  EXPECT_FALSE(result.boots[0].reset.has_value());
  EXPECT_EQ(result.boots[0].delayPortWrites, 0u);
  EXPECT_EQ(result.boots[0].cmos.bytes[0x54], 0);
  EXPECT_EQ(WrittenMsr(result.boots[0].processors[0], 0x194), 0x11E00u);
}

// A ratio above the maximum non-turbo ratio, or none: no flex step at all.
TEST(FlexRatio, NoneOrTooHighLeavesMarkerAndRegisterAlone) {
  for (const char* ratio : {"00", "23"}) {
    SCOPED_TRACE(ratio);
    const auto result = Boots(R"("msrs": {"0x194": "0x11a00"}, "variables": {"Setup": {"patches": {"0x40": ")" +
                              std::string(ratio) + R"("}}})");
    ASSERT_EQ(result.boots.size(), 1u);
    EXPECT_EQ(result.boots[0].cmos.written.count(0x54), 0u);
    EXPECT_EQ(WrittenMsr(result.boots[0].processors[0], 0x194), 0x1A00u);  // only the enable cleared
  }
}

// Only processor 0 applies it: eight threads, one reset, ten delay writes.
TEST(FlexRatio, OnlyProcessorZeroResets) {
  const auto result = Boots(R"("topology": {"coresPerPackage": 4, "threadsPerCore": 2},
      "variables": {"Setup": {"patches": {"0x40": "1c"}}})");
  ASSERT_GE(result.boots.size(), 1u);
  EXPECT_EQ(result.boots[0].outcome, sim::BootOutcome::Reset);
  EXPECT_EQ(result.boots[0].delayPortWrites, 10u);
  EXPECT_EQ(result.boots.size(), 2u);
  EXPECT_FALSE(result.boots.back().reset.has_value());
}

// A board whose reset control resets nothing: processor 0 waits for ever
// after its request. The boot ends stuck, and the diagnosis says why; the
// sequence goes no further.
TEST(FlexRatio, AResetTheMachineIgnoresEndsTheBootStuckWithItsDiagnosis) {
  sim::BootOptions options;
  options.stuckAfter = std::chrono::milliseconds(300);
  const auto result = sim::RunBootSequence(
      Machine(R"("resetControl": "ignored", "variables": {"Setup": {"patches": {"0x40": "1e"}}})"), options);
  ASSERT_EQ(result.boots.size(), 1u);
  const sim::BootRecord& boot = result.boots[0];
  EXPECT_EQ(boot.outcome, sim::BootOutcome::Stuck);
  EXPECT_FALSE(boot.Clean());
  EXPECT_FALSE(boot.reset.has_value());
  ASSERT_TRUE(boot.ignoredReset.has_value());
  EXPECT_EQ(boot.ignoredReset->value, 6);
  EXPECT_EQ(boot.ignoredReset->apicId, 0u);
  EXPECT_TRUE(boot.keptAcrossReset.empty());
  EXPECT_NE(boot.diagnosis.find("wrote 0x6 to port 0xcf9"), std::string::npos) << boot.diagnosis;
  EXPECT_NE(boot.diagnosis.find("waits for a reset that never comes"), std::string::npos) << boot.diagnosis;
  EXPECT_EQ(boot.cmos.bytes[0x54], 0xFF);
}

// Every thread of the package clears the enable of the package's one flex
// register and rewrites its low byte while the set-up runs on all of them at
// once; the new ratio is set only once they are all done, so the reset
// always comes with the ratio and its enable in the register, whatever order
// the threads meet in.
class FlexRatioAmongSiblings : public testing::TestWithParam<int> {};

TEST_P(FlexRatioAmongSiblings, TheResetComesWithTheRatioEnabled) {
  const auto result = Boots(R"("topology": {"coresPerPackage": 4, "threadsPerCore": 2},
      "timing": {"seed": )" + std::to_string(GetParam()) +
                            R"(, "jitter": {"perTenThousand": 300, "maxSleepUs": 5}},
      "variables": {"Setup": {"patches": {"0x40": "1c"}}})");
  ASSERT_EQ(result.boots.size(), 2u);
  ASSERT_EQ(result.boots[0].outcome, sim::BootOutcome::Reset);
  bool flexKept = false;
  for (const sim::KeptRegister& kept : result.boots[0].keptAcrossReset) {
    if (kept.msr != 0x194) continue;
    flexKept = true;
    EXPECT_EQ(kept.value & 0x1FF00, 0x11C00u) << std::hex << kept.value;  // ratio 0x1C, enabled
  }
  EXPECT_TRUE(flexKept);
  // The boot after it finds the ratio in force: nothing to write, no reset.
  EXPECT_FALSE(result.boots[1].reset.has_value());
  EXPECT_EQ(result.boots[1].cmos.bytes[0x54], 0);
}

INSTANTIATE_TEST_SUITE_P(Seeds, FlexRatioAmongSiblings, testing::Range(1, 13));
