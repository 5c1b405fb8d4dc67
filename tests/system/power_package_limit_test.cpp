// The package power limit restored on an S3 resume (ProgramPackagePowerLimit,
// an AP_PROCEDURE whose Argument is the CPU_POLICY itself), run here on a
// simulated processor of family 0x206A0 with a policy built from bytes.
// MSR 0x606 gives a time unit of 10 (1/1024 s); MSR 0x610 holds at reset
// 0x00DD83B6 001D82F8: limit 2 at 950, limit 1 at 760, both enabled, window
// 0001110b and bit 16 set.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "features/power_management.h"
#include "policy/cpu_policy.h"
#include "tests/support/sim_fixture.h"

namespace {

struct Limits {
  uint16_t limit1, limit2, window;  // Setup 0x7F, 0x81, 0x83
};

// MSR 0x610 after the procedure, or none when it wrote nothing.
std::optional<uint64_t> PackageLimitAfter(const std::string& msrs, const std::optional<Limits>& limits) {
  std::vector<uint8_t> setup(kSetupVariableSize, 0), ocmr(kOcmrVariableSize, 0);
  if (limits) {
    const uint16_t fields[] = {limits->limit1, limits->limit2, limits->window};
    for (int i = 0; i < 3; ++i) {
      setup[0x7F + 2 * i] = static_cast<uint8_t>(fields[i]);
      setup[0x80 + 2 * i] = static_cast<uint8_t>(fields[i] >> 8);
    }
  }
  CPU_POLICY policy{setup.data(), ocmr.data()};
  std::optional<uint64_t> result;
  testing_support::RunOnBootProcessor(
      testing_support::OneProcessorMachine("0x206a7", R"("msrs": {)" + msrs + "}"), [&](sim::Platform& platform) {
        ProgramPackagePowerLimit(0, limits ? PointerToU32(&policy) : 0);
        if (platform.Msrs().WrittenBy(0).count(0x610)) result = platform.Msrs().Peek(0, 0x610);
      });
  return result;
}

}  // namespace

TEST(PackagePowerLimit, ClampsTheLimitsAndEncodesTheWindow) {
  struct Case {
    const char* name;
    const char* msrs;  // MSR 0x614: tdp in 14:0, minimum in 30:16, maximum in 46:32
    std::optional<Limits> limits;
    uint64_t expected;
  };
  const Case cases[] = {
      // Limit 2 defaults to 950 (125 % of 760); the window becomes 0001010b.
      {"no policy", R"("0x614": "0x2f8")", std::nullopt, 0x80DD83B6001582F8},
      // Fields 0 read as 8000, clamped to the maximum 1040.
      {"policy defaults, maximum 1040", R"("0x614": "0x00000410010002f8")", Limits{0, 0, 0}, 0x80DD8410'00158410},
      {"window 1 s: 2^10 units, field 0x0A; limit 2 raised to the minimum", R"("0x614": "0x00000410010002f8")",
       Limits{0x200, 0x80, 1}, 0x80DD8100'00158200},
      {"window 3 s: 3072 units, field 0x4B", R"("0x614": "0x00000410010002f8")", Limits{0x300, 0x300, 3},
       0x80DD8300'00978300},
      {"minimum above maximum: the minimum wins", R"("0x614": "0x00000410050002f8")", Limits{0x600, 0x200, 0},
       0x80DD8500'00158500},
      {"no minimum, no maximum: the limits only cut to 15 bits", R"("0x614": "0x2f8")", Limits{0xFFFF, 0x8123, 0},
       0x80DD8123'0015FFFF},
      // 0x7000 × 5/4 = 0x8C00: cut to 15 bits it leaves the enable alone.
      {"design power too large for limit 2's field", R"("0x614": "0x7000")", std::nullopt, 0x80DD8C00'001582F8},
      {"window 1 with time unit 0 keeps 0001010b", R"("0x614": "0x2f8", "0x606": "0x00000e03", "0x610": "0x0000000000fe02f8")",
       Limits{0x300, 0x300, 1}, 0x80008300'00148300},
      {"window 0 over a register window of all ones", R"("0x614": "0x2f8", "0x610": "0x0000000000fe02f8")",
       Limits{0x300, 0x300, 0}, 0x80008300'00148300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto actual = PackageLimitAfter(c.msrs, c.limits);
    ASSERT_TRUE(actual.has_value());
    EXPECT_EQ(*actual, c.expected) << std::hex << *actual;
  }
}

// The field rule of the policy: with a turbo ratio mode other than
// automatic, the stored limits give way to 8000.
TEST(PackagePowerLimit, ManualTurboModeUsesTheDefaultLimits) {
  std::vector<uint8_t> setup(kSetupVariableSize, 0), ocmr(kOcmrVariableSize, 0);
  setup[0x7F] = 0x00, setup[0x80] = 0x03;  // limit 1 0x300
  setup[0x731] = 2;
  CPU_POLICY policy{setup.data(), ocmr.data()};
  testing_support::RunOnBootProcessor(
      testing_support::OneProcessorMachine("0x206a7", R"("msrs": {"0x614": "0x00000410010002f8"})"),
      [&](sim::Platform& platform) {
        ProgramPackagePowerLimit(0, PointerToU32(&policy));
        EXPECT_EQ(platform.Msrs().Peek(0, 0x610), 0x80DD8410'00158410u);
      });
}

TEST(PackagePowerLimit, NothingWithoutProgrammablePowerLimits) {
  EXPECT_EQ(PackageLimitAfter(R"("0xce": "0x100010002200")", Limits{0x300, 0x300, 1}), std::nullopt);
}
