// The module's INIT-SIPI-SIPI wake-up against the start-up timing of the
// parts, under many seeds: every processor arrives and is numbered only
// when each of the wake-up's three waits is kept.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "mp/mp_services.h"
#include "sim/platform/boot_runner.h"
#include "tests/support/mp_fixture.h"
#include "tests/support/sim_fixture.h"

using testing_support::Machine;
using testing_support::MpRun;
using testing_support::WithNumberedProcessors;

namespace {

// Six processors with gaps in their APIC IDs, the BSP in the middle, the
// default timing ranges drawn from `seed`, and a little host jitter.
sim::MachineDescription SixProcessors(uint64_t seed, bool initSettle) {
  return Machine(R"("topology": {"apicIds": [0, 2, 3, 6, 9, 12], "threadsPerCore": 1, "coresPerPackage": 255,
      "bspApicId": 6}, "timing": {"seed": )" +
                 std::to_string(seed) + R"(, "initSettle": )" + (initSettle ? "true" : "false") +
                 R"(, "jitter": {"perTenThousand": 100, "maxSleepUs": 5}})");
}

std::string Describe(const std::vector<sim::IpiRecord>& ipis) {
  std::string out;
  for (const auto& r : ipis)
    out += std::string(r.startup ? "SIPI" : "INIT") + " at " + std::to_string(r.arrivedUs) + " to " +
           (r.targetApicId ? std::to_string(*r.targetApicId) : "-") + ": " + r.fate + "\n";
  return out;
}

}  // namespace

class WakeUpTiming : public ::testing::TestWithParam<std::tuple<uint64_t, bool>> {};

TEST_P(WakeUpTiming, EveryProcessorArrivesAndIsNumbered) {
  const auto [seed, initSettle] = GetParam();
  WithNumberedProcessors(SixProcessors(seed, initSettle), [&](MpRun& run) {
    const std::string ipis = Describe(run.platform.Ipis());
    ASSERT_EQ(run.context->CpuCount, 6u) << ipis;
    EXPECT_EQ(run.context->BspIndex, 3u);
    const uint32_t ids[] = {0, 2, 3, 6, 9, 12};
    for (uint32_t n = 0; n < 6; ++n) EXPECT_EQ(CpuEntry(run.context, n)->ApicId, ids[n]) << "number " << n;
    // The wake-up met what it is built for: an AP that missed the first
    // start-up IPI still came, woken by the second.
    std::set<uint32_t> missedFirst;
    for (const sim::IpiRecord& r : run.platform.Ipis())
      if (r.startup && r.fate.find("misses the first") != std::string::npos) missedFirst.insert(*r.targetApicId);
    EXPECT_FALSE(missedFirst.empty()) << ipis;
    for (uint32_t id : missedFirst)
      EXPECT_EQ(testing_support::ProcessorWithApicId(run.platform, id).moduleNumber,
                std::find(std::begin(ids), std::end(ids), id) - std::begin(ids));
    EXPECT_TRUE(run.platform.Faults().empty());
    EXPECT_TRUE(run.platform.Msrs().Faults().empty());
  });
}

INSTANTIATE_TEST_SUITE_P(Seeds, WakeUpTiming,
                         ::testing::Combine(::testing::Range<uint64_t>(1, 11), ::testing::Bool()),
                         [](const auto& info) {
                           return "Seed" + std::to_string(std::get<0>(info.param)) +
                                  (std::get<1>(info.param) ? "InitSettle" : "InitLandsAtOnce");
                         });

TEST(WakeUpTimingBoots, WholeBootsAreCleanAndNumberEveryProcessorUnderEverySeed) {
  for (uint64_t seed = 1; seed <= 6; ++seed) {
    for (bool initSettle : {true, false}) {
      sim::BootOptions options;
      auto result = sim::RunBootSequence(SixProcessors(seed, initSettle), options);
      const sim::BootRecord& boot = result.boots.at(0);
      ASSERT_TRUE(boot.Clean()) << "seed " << seed << "\n" << boot.diagnosis;
      ASSERT_EQ(boot.processors.size(), 6u);
      const std::vector<uint32_t> ascending = {0, 2, 3, 6, 9, 12};
      for (const auto& p : boot.processors) {
        ASSERT_TRUE(p.moduleNumber.has_value()) << "seed " << seed << " APIC ID " << p.apicId;
        EXPECT_EQ(ascending.at(*p.moduleNumber), p.apicId) << "seed " << seed;
      }
    }
  }
}

TEST(WakeUpTimingBoots, TheSameSeedMakesTheSameChoicesAndAnotherSeedOthers) {
  auto ipisOf = [](uint64_t seed) {
    std::string ipis;
    uint64_t time = 0;
    WithNumberedProcessors(SixProcessors(seed, false), [&](MpRun& run) {
      ipis = Describe(run.platform.Ipis());
      time = run.platform.VirtualTimeUs();
    });
    return ipis + "virtual time " + std::to_string(time);
  };
  const std::string first = ipisOf(7);
  EXPECT_EQ(ipisOf(7), first);
  EXPECT_NE(ipisOf(8), first);
}
