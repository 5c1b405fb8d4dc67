// The "timing" section of a machine description: what it reads, its
// defaults, and the field it names when it refuses something.
#include <gtest/gtest.h>

#include <string>

#include "sim/machine/machine_json.h"

namespace {

sim::TimingDescription TimingOf(const std::string& timingJson) {
  return sim::ParseMachineDescription(R"({"signature": "0x206a7", "timing": )" + timingJson + "}").timing;
}

std::string ErrorOf(const std::string& timingJson) {
  try {
    TimingOf(timingJson);
  } catch (const sim::MachineFormatError& e) {
    return e.what();
  }
  return "(accepted)";
}

}  // namespace

TEST(TimingFormat, ReadsEveryField) {
  const sim::TimingDescription t = TimingOf(R"({"seed": "0x2a", "ipiLatencyUs": {"min": 5, "max": 60},
      "initRecoveryUs": 10000, "startupLatencyUs": {"min": 0, "max": "300"}, "firstStartupMissPercent": 100,
      "jitter": {"perTenThousand": 250, "maxSleepUs": 3}, "initSettle": false})");
  EXPECT_EQ(t.seed, 42u);
  EXPECT_EQ(t.ipiLatencyUs.min, 5u);
  EXPECT_EQ(t.ipiLatencyUs.max, 60u);
  EXPECT_EQ(t.initRecoveryUs.min, 10000u);  // one number: a fixed duration
  EXPECT_EQ(t.initRecoveryUs.max, 10000u);
  EXPECT_EQ(t.startupLatencyUs.min, 0u);
  EXPECT_EQ(t.startupLatencyUs.max, 300u);
  EXPECT_EQ(t.firstStartupMissPercent, 100u);
  EXPECT_EQ(t.jitterPerTenThousand, 250u);
  EXPECT_EQ(t.jitterMaxSleepUs, 3u);
  EXPECT_FALSE(t.initSettle);
}

TEST(TimingFormat, WithoutTheSectionTheDefaultsFitTheWakeUpDelaysWithRoomToSpare) {
  const sim::TimingDescription t = sim::ParseMachineDescription(R"({"signature": "0x206a7"})").timing;
  // The INIT's delivery and recovery end before the 10-ms wait does; a
  // second start-up IPI 200 us after the first finds the sender free; the
  // slowest start of a processor woken by the second ends within the 0x8000-us wait.
  EXPECT_LT(t.ipiLatencyUs.max + t.initRecoveryUs.max, 10000u);
  EXPECT_LT(t.ipiLatencyUs.max, 200u);
  EXPECT_LT(t.ipiLatencyUs.max + t.startupLatencyUs.max, 0x8000u);
  // And each is long enough that leaving out its wait shows.
  EXPECT_GT(t.initRecoveryUs.min, 200 + t.ipiLatencyUs.max);
  EXPECT_GT(t.ipiLatencyUs.min, 0u);
  EXPECT_GT(t.startupLatencyUs.min, 200u);
  EXPECT_GT(t.firstStartupMissPercent, 0u);
  EXPECT_TRUE(t.initSettle);
}

struct RefusedTiming {
  const char* name;
  const char* json;
  const char* error;  // the start of the message: the field named
};
void PrintTo(const RefusedTiming& c, std::ostream* out) { *out << c.name; }

class TimingFormatRefuses : public ::testing::TestWithParam<RefusedTiming> {};

TEST_P(TimingFormatRefuses, NamingTheField) {
  EXPECT_EQ(ErrorOf(GetParam().json).rfind(GetParam().error, 0), 0u) << ErrorOf(GetParam().json);
}

INSTANTIATE_TEST_SUITE_P(
    BadTimings, TimingFormatRefuses,
    ::testing::Values(
        RefusedTiming{"UnknownKey", R"({"sed": 1})", "timing: unknown field \"sed\""},
        RefusedTiming{"UnknownRangeKey", R"({"ipiLatencyUs": {"min": 1, "max": 2, "mean": 1}})",
                      "timing.ipiLatencyUs: unknown field \"mean\""},
        RefusedTiming{"UnknownJitterKey", R"({"jitter": {"percent": 1}})", "timing.jitter: unknown field \"percent\""},
        RefusedTiming{"RecoveryBeyondTenMilliseconds", R"({"initRecoveryUs": {"min": 1, "max": 10001}})",
                      "timing.initRecoveryUs.max: is larger than 10000"},
        RefusedTiming{"RangeUpsideDown", R"({"startupLatencyUs": {"min": 9, "max": 8}})",
                      "timing.startupLatencyUs: min is larger than max"},
        RefusedTiming{"RangeHalfGiven", R"({"ipiLatencyUs": {"min": 9}})", "timing.ipiLatencyUs: needs both"},
        RefusedTiming{"PercentAbove100", R"({"firstStartupMissPercent": 101})",
                      "timing.firstStartupMissPercent: is larger than 100"},
        RefusedTiming{"LongHostSleeps", R"({"jitter": {"maxSleepUs": 5000}})", "timing.jitter.maxSleepUs"},
        RefusedTiming{"SettleNotABool", R"({"initSettle": "yes"})", "timing.initSettle: must be true or false"},
        RefusedTiming{"NotAnObject", R"(7)", "timing: must be an object"}),
    [](const auto& info) { return std::string(info.param.name); });
