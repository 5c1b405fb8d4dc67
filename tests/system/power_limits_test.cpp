// The power and current limits every processor programs on every boot: the
// plane-0 power limit and its lock, the package limit 2 enable, the plane
// current limits with their locks, and the older families' MSR 0x1AC.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tests/support/mp_fixture.h"
#include "tests/support/power_machines.h"

using testing_support::Machine;
using testing_support::WrittenMsr;

namespace {

const sim::BootRecord OneBoot(const std::string& fields) {
  auto result = testing_support::BootSequence(Machine(fields));
  EXPECT_EQ(result.boots.size(), 1u);
  EXPECT_TRUE(result.boots.back().Clean()) << result.boots.back().diagnosis;
  return result.boots.back();
}

// Every processor's final value of `msr`; "not written" where it wrote none.
void ExpectOnEveryProcessor(const sim::BootRecord& boot, uint32_t msr, std::optional<uint64_t> expected) {
  for (const sim::ProcessorRecord& p : boot.processors) {
    const auto actual = WrittenMsr(p, msr);
    if (!expected) {
      EXPECT_FALSE(actual.has_value()) << "MSR 0x" << std::hex << msr << " written on APIC ID " << p.apicId;
    } else {
      ASSERT_TRUE(actual.has_value()) << "MSR 0x" << std::hex << msr << " not written on APIC ID " << p.apicId;
      EXPECT_EQ(*actual, *expected) << "MSR 0x" << std::hex << msr << " on APIC ID " << p.apicId;
    }
  }
}

constexpr const char* kTwoCores = R"("topology": {"coresPerPackage": 2, "threadsPerCore": 2})";

}  // namespace

// Setup 0x8C6 enable, 0x8C8 limit (u16), 0x8CA window. Settings wider than
// their fields are cut to them (the window to 7 bits, the limit to 15), so
// they never reach the enable, the lock or a reserved bit.
TEST(PowerLimits, PlanePowerLimitIsWrittenFromThePolicyAndLockedEitherWay) {
  struct Case {
    const char* name;
    const char* signature;
    const char* patch;  // at Setup 0x8C6: enable, limit 2 enable, limit, window
    uint64_t plane0;
    std::optional<uint64_t> plane1;
  };
  const Case cases[] = {
      {"disabled: only the lock", "0x206a7", "00 00 2301 0b", 0x80000000, 0x80000000},
      {"limit 0x123, window 0x0B", "0x206a7", "01 00 2301 0b", 0x80168123, 0x80000000},
      {"settings too wide for their fields", "0x206a7", "01 00 ffff ff", 0x80FEFFFF, 0x80000000},
      {"enabled with limit and window 0", "0x306a9", "01 00 0000 00", 0x80008000, std::nullopt},
      {"limit 0x7FFF, window 0x7F on 0x206D0", "0x206d7", "01 00 ff7f 7f", 0x80FEFFFF, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto boot = OneBoot(std::string(R"("signature": ")") + c.signature + R"(", )" + kTwoCores +
                              R"(, "variables": {"Setup": {"patches": {"0x8c6": ")" + c.patch + R"("}}})");
    ExpectOnEveryProcessor(boot, 0x638, c.plane0);
    ExpectOnEveryProcessor(boot, 0x640, c.plane1);
  }
}

// Bit 47 of MSR 0x610 follows Setup 0x8C7; nothing else of the register
// changes on a normal boot.
TEST(PowerLimits, PackageLimitTwoEnableFollowsThePolicy) {
  struct Case {
    const char* name;
    const char* atReset;
    const char* variables;
    uint64_t expected;
  };
  const Case cases[] = {
      {"enabled at reset, setting 0", "0x00dd83b6001d82f8", R"({"Setup": {}})", 0x00DD03B6001D82F8},
      {"enabled at reset, setting 1", "0x00dd83b6001d82f8", R"({"Setup": {"patches": {"0x8c7": "01"}}})",
       0x00DD83B6001D82F8},
      {"disabled at reset, setting 5", "0x123403b6001d82f8", R"({"Setup": {"patches": {"0x8c7": "05"}}})",
       0x123483B6001D82F8},
      {"no policy: cleared", "0x00dd83b6001d82f8", R"({"Setup": null})", 0x00DD03B6001D82F8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto boot = OneBoot(std::string(kTwoCores) + R"(, "msrs": {"0x610": ")" + c.atReset +
                              R"("}, "variables": )" + c.variables);
    ExpectOnEveryProcessor(boot, 0x610, c.expected);
  }
}

// Plane currents: Setup 0x8CB (u16, 0x1FFF when 0, and whenever a turbo
// ratio mode other than automatic or overclocking is in force) and 0x8CD
// (u16, 0: not written). On 0x206A0 and 0x306A0 0x380 and 0x118 are ORed in
// and both registers locked; 0x206D0 has no second plane to lock.
TEST(PowerLimits, PlaneCurrentLimitsAndTheirLocks) {
  struct Case {
    const char* name;
    const char* signature;
    const char* variables;
    uint64_t plane0;
    std::optional<uint64_t> plane1;
  };
  const Case cases[] = {
      {"no policy, 0x206A0", "0x206a7", R"({"Setup": null})", 0x800003E0, 0x80000118},
      {"no policy, 0x206D0", "0x206d7", R"({"Setup": null})", 0x80000360, std::nullopt},
      {"zero fields: plane 0 at 0x1FFF", "0x306a9", R"({"Setup": {}})", 0x80001FFF, 0x80000118},
      {"both fields", "0x306a9", R"({"Setup": {"patches": {"0x8cb": "4001 9000"}}})", 0x800003C0, 0x80000198},
      {"both fields, 0x206D0", "0x206d7", R"({"Setup": {"patches": {"0x8cb": "4001 9000"}}})", 0x80000140,
       0x80000090},
      {"manual turbo mode: plane 0 at its default", "0x206a7",
       R"({"Setup": {"patches": {"0x731": "02", "0x8cb": "4001 0000"}}})", 0x80001FFF, 0x80000118},
      {"overclocking switched on: plane 0 at its default", "0x206a7",
       R"({"Setup": {"patches": {"0x5c7": "01", "0x8cb": "4001 0000"}}})", 0x80001FFF, 0x80000118},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto boot =
        OneBoot(std::string(R"("signature": ")") + c.signature + R"(", )" + kTwoCores + R"(, "variables": )" + c.variables);
    ExpectOnEveryProcessor(boot, 0x601, c.plane0);
    ExpectOnEveryProcessor(boot, 0x602, c.plane1);
  }
}

// All threads of a package program its current limits at once. However
// their writes interleave, the registers end as one thread alone leaves
// them: uneven progress on the host (jitter) over several seeds.
TEST(PowerLimits, CurrentLimitsSurviveThreadsProgrammingThemAtOnce) {
  for (uint32_t seed = 1; seed <= 16; ++seed) {
    SCOPED_TRACE(seed);
    const auto boot = OneBoot(R"("signature": "0x306a9", "topology": {"coresPerPackage": 4, "threadsPerCore": 2},
        "timing": {"seed": )" + std::to_string(seed) + R"(, "jitter": {"perTenThousand": 5000, "maxSleepUs": 50}},
        "variables": {"Setup": {"patches": {"0x8cb": "4001 9000"}}})");
    ExpectOnEveryProcessor(boot, 0x601, 0x800003C0);
    ExpectOnEveryProcessor(boot, 0x602, 0x80000198);
  }
}

// MSR 0x1AC of the older families, from Setup 0x6A (watts) and 0x6B (amps),
// both counted in eighths; a setting of 0 leaves its half of the low word.
TEST(PowerLimits, OlderFamiliesTurboPowerAndCurrentLimits) {
  struct Case {
    const char* name;
    const char* patch;  // Setup 0x6A, 0x6B
    uint64_t expected;  // from a reset value of 0x0000000A12345678
  };
  const Case cases[] = {
      {"both 0: the register as it was", "00 00", 0x0000000A12345678},
      {"power only, at most 0x7F8", "ff 00", 0x0000000A123487F8},
      {"current only", "00 10", 0x0000000A80805678},
      {"both", "64 50", 0x0000000A82808320},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* signature : {"0x106a5", "0x206c2", "0x206e6", "0x206f2"}) {
      SCOPED_TRACE(signature);
      const auto boot = OneBoot(std::string(R"("signature": ")") + signature + R"(", )" + kTwoCores +
                                R"(, "msrs": {"0x1ac": "0x0000000a12345678"}, "variables": {"Setup": {"patches": {"0x6a": ")" +
                                c.patch + R"("}}})");
      ExpectOnEveryProcessor(boot, 0x1AC, c.expected);
      ExpectOnEveryProcessor(boot, 0x638, std::nullopt);
      ExpectOnEveryProcessor(boot, 0x610, std::nullopt);
    }
  }
}

// Without programmable power limits (MSR 0xCE bit 29 clear) none of the
// limits is written; the current-limit bits and locks of the families with
// a second plane are still set.
TEST(PowerLimits, NothingProgrammedWithoutProgrammablePowerLimits) {
  const char* platformInfoWithout29 = R"("msrs": {"0xce": "0x100010002200"}, )";
  const auto older = OneBoot(std::string(R"("signature": "0x106a5", )") + platformInfoWithout29 + kTwoCores +
                             R"(, "variables": {"Setup": {"patches": {"0x6a": "6450"}}})");
  ExpectOnEveryProcessor(older, 0x1AC, std::nullopt);

  const auto client = OneBoot(std::string(platformInfoWithout29) + kTwoCores +
                              R"(, "variables": {"Setup": {"patches": {"0x8c6": "01 00 2301 0b 4001 9000"}}})");
  ExpectOnEveryProcessor(client, 0x638, std::nullopt);
  ExpectOnEveryProcessor(client, 0x640, std::nullopt);
  ExpectOnEveryProcessor(client, 0x610, std::nullopt);
  ExpectOnEveryProcessor(client, 0x601, 0x800003E0);
  ExpectOnEveryProcessor(client, 0x602, 0x80000118);
}
