// The turbo ratio limits (MSR 0x1AD) in every mode on 4 to 10 cores, the
// saved turbo ratio in CMOS 0x51, and the uncore ratio byte. Family 0x206D0:
// maximum non-turbo ratio 26 (0x1A), MSR 0x1AD at reset 0x1E1E1F1F20202121.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/support/mp_fixture.h"
#include "tests/support/power_machines.h"

using testing_support::Machine;
using testing_support::WrittenMsr;

namespace {

// The fields are spliced in after the signature, inside one JSON object, so a caller passes bare
// members joined by commas, with no outer braces and no signature of its own. The check on each
// boot is non-fatal: a boot that is not clean fails the test, but the result still comes back and
// the caller's own checks run.
sim::SequenceResult Boots(const std::string& fields, std::vector<uint32_t> modes = {}) {
  sim::BootOptions options;
  options.bootModes = std::move(modes);
  options.stuckAfter = std::chrono::milliseconds(20000);
  auto result = sim::RunBootSequence(Machine(R"("signature": "0x206d7", )" + fields), options);
  for (const auto& boot : result.boots) EXPECT_TRUE(boot.Clean()) << boot.diagnosis;
  return result;
}

// Yields a whole topology member, so it can't be combined with fields that hold a topology too;
// the two-package test below spells out its own instead.
std::string Cores(int cores) {
  return R"("topology": {"coresPerPackage": )" + std::to_string(cores) + "}";
}

}  // namespace

TEST(TurboRatioLimits, EveryModeOnFourToTenCores) {
  constexpr std::nullopt_t kUnwritten = std::nullopt;
  struct Case {
    const char* name;
    const char* setup;  // patches of Setup
    const char* ocmr;   // patches of VARSTORE_OCMR_SETTINGS_NAME
    // An empty value demands that the register is not written at all, which is stricter than
    // finding the reset value in it.
    std::optional<uint64_t> expected[4];  // with 4, 6, 8 and 10 enabled cores
  };
  // The lowest byte is the 1-core limit, so setup bytes 28 27 26 25 give 0x25262728. In manual
  // mode a 0 takes the register's byte: with only 28 given on 4 cores, 0x20202121 becomes
  // 0x20202128. In a mode of its own a 0 stays 0, fails against the base ratio 0x1A and stops the
  // write. Limits for cores the part lacks are neither checked nor written, hence a 7-core limit
  // of 0x30 does no harm on 6 cores. Ten cores give the same as eight, since the register has
  // eight bytes.
  const Case cases[] = {
      {"automatic: left alone", R"({"0x6c": "28272625 24232221"})", "{}",
       {kUnwritten, kUnwritten, kUnwritten, kUnwritten}},
      {"overclocking by the mode byte", R"({"0x731": "01"})", "{}",
       {0x39393939, 0x393939393939, 0x3939393939393939, 0x3939393939393939}},
      {"overclocking because overclocking is switched on", R"({"0x6c": "28"})", R"({"0x31": "01"})",
       {0x39393939, 0x393939393939, 0x3939393939393939, 0x3939393939393939}},
      {"manual, only the 1-core limit: the rest from the register", R"({"0x6c": "28", "0x731": "02"})", "{}",
       {0x20202128, 0x1F1F20202128, 0x1E1E1F1F20202128, 0x1E1E1F1F20202128}},
      {"manual, nothing given: the register's own limits", R"({"0x731": "02"})", "{}",
       {0x20202121, 0x1F1F20202121, 0x1E1E1F1F20202121, 0x1E1E1F1F20202121}},
      {"manual, second limit above the first: nothing", R"({"0x6c": "2829", "0x731": "02"})", "{}",
       {kUnwritten, kUnwritten, kUnwritten, kUnwritten}},
      {"manual, third above second is allowed", R"({"0x6c": "28 1b 22 1a", "0x731": "02"})", "{}",
       {0x1A221B28, 0x1F1F1A221B28, 0x1E1E1F1F1A221B28, 0x1E1E1F1F1A221B28}},
      {"manual, 7-core limit above the first: only where 7 cores count", R"({"0x6c": "28272625 24233000", "0x731": "02"})",
       "{}", {0x25262728, 0x232425262728, kUnwritten, kUnwritten}},
      {"manual, 5-core limit below the base ratio: only where 5 cores count", R"({"0x6c": "28272625 19", "0x731": "02"})",
       "{}", {0x25262728, kUnwritten, kUnwritten, kUnwritten}},
      {"a mode of its own: the settings as they are", R"({"0x6c": "28272625 24232221", "0x731": "07"})", "{}",
       {0x25262728, 0x232425262728, 0x2122232425262728, 0x2122232425262728}},
      {"a mode of its own with a limit missing: below the base, nothing", R"({"0x6c": "28002625", "0x731": "07"})", "{}",
       {kUnwritten, kUnwritten, kUnwritten, kUnwritten}},
  };
  // Same order as the columns of expected; the two are matched by index.
  const int cores[] = {4, 6, 8, 10};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int k = 0; k < 4; ++k) {
      SCOPED_TRACE(cores[k]);
      const auto result = Boots(Cores(cores[k]) + R"(, "variables": {"Setup": {"patches": )" + c.setup +
                                R"(}, "VARSTORE_OCMR_SETTINGS_NAME": {"patches": )" + c.ocmr + "}}");
      // Fatal, because the next line indexes the first boot.
      ASSERT_EQ(result.boots.size(), 1u);
      for (const auto& p : result.boots[0].processors) EXPECT_EQ(WrittenMsr(p, 0x1AD), c.expected[k]) << p.apicId;
    }
  }
}

TEST(TurboRatioLimits, NothingWithoutAPolicyOrWithoutProgrammableLimits) {
  // The second machine asks for overclocking, which would otherwise write 0x39393939, so only its
  // 0xCE value, with bit 28 clear, can account for the missing write.
  for (const char* fields : {R"("variables": {"Setup": null})",
                             R"("msrs": {"0xce": "0x0c0020001a00"}, "variables": {"Setup": {"patches": {"0x731": "01"}}})"}) {
    SCOPED_TRACE(fields);
    const auto result = Boots(Cores(4) + ", " + fields);
    for (const auto& p : result.boots[0].processors) EXPECT_FALSE(WrittenMsr(p, 0x1AD).has_value());
  }
}

// Automatic mode keeps the 1-core limit in CMOS 0x51, only while it reads 0:
// the first of two boots writes it, the second finds it and writes nothing.
TEST(TurboRatioLimits, SavedTurboRatioIsWrittenOnlyWhileItReadsZero) {
  // The 1-core byte is 0x23 here instead of the family's 0x21, so the saved value is seen to come
  // from the register. Both boots use mode 0 and share the CMOS contents.
  const auto twice = Boots(Cores(4) + R"(, "msrs": {"0x1ad": "0x1e1e1f1f20202123"})", {0, 0});
  ASSERT_EQ(twice.boots.size(), 2u);
  EXPECT_EQ(twice.boots[0].cmos.written.count(0x51), 1u);
  EXPECT_EQ(twice.boots[0].cmos.bytes[0x51], 0x23);
  // The written set covers this boot alone, while the bytes carry over from the first.
  EXPECT_EQ(twice.boots[1].cmos.written.count(0x51), 0u);
  EXPECT_EQ(twice.boots[1].cmos.bytes[0x51], 0x23);

  // 0x22 differs from the register's 0x21, so an overwrite would show.
  const auto kept = Boots(Cores(4) + R"(, "cmos": {"0x51": "0x22"})");
  EXPECT_EQ(kept.boots[0].cmos.written.count(0x51), 0u);
  EXPECT_EQ(kept.boots[0].cmos.bytes[0x51], 0x22);

  // Not in the other modes.
  const auto manual = Boots(Cores(4) + R"(, "variables": {"Setup": {"patches": {"0x731": "02"}}})");
  // The byte starts at 0 here as in the first boot above, so the mode alone holds back the write.
  EXPECT_EQ(manual.boots[0].cmos.written.count(0x51), 0u);
}

// Bus 0xFF device 10 function 0 offset 0xD8, written once, by processor 0,
// even on two packages. CMOS 0x51 holds 0x2A and 0x55 0x2C.
TEST(UncoreRatioByte, EveryModeFromCmosOrTheOverride) {
  struct Case {
    const char* name;
    const char* setup;
    const char* ocmr;
    std::optional<uint32_t> expected;
  };
  // Each source has its own value, which tells them apart. The override case also selects the
  // alternative ratio, proving that 0x30 wins over 0x2C; the last case sets the same override to
  // show that it counts for nothing in mode 3.
  const Case cases[] = {
      {"automatic", "{}", "{}", 0xFF},
      {"manual", R"({"0x731": "02"})", "{}", 0xFF},
      {"overclocking: the saved turbo ratio", R"({"0x731": "01"})", "{}", 0x2A},
      {"overclocking with the alternative ratio selected", "{}", R"({"0x2d": "01"})", 0x2C},
      {"overclocking with an override", R"({"0x731": "01", "0x5c8": "30"})", R"({"0x2d": "01"})", 0x30},
      {"a mode of its own: nothing", R"({"0x731": "03", "0x5c8": "30"})", "{}", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = Boots(R"("topology": {"packages": 2, "coresPerPackage": 4}, "cmos": {"0x51": "0x2a", "0x55": "0x2c"},
        "variables": {"Setup": {"patches": )" + std::string(c.setup) +
                              R"(}, "VARSTORE_OCMR_SETTINGS_NAME": {"patches": )" + c.ocmr + "}}");
    const auto writes = testing_support::UncoreRatioWrites(result.boots[0]);
    // Comparing whole vectors checks the count as well as the value: a second write from the other
    // package would fail.
    EXPECT_EQ(writes, c.expected ? std::vector<uint32_t>{*c.expected} : std::vector<uint32_t>{});
  }
  // Without a policy the byte is the same as in automatic mode.
  const auto noPolicy = Boots(R"("variables": {"Setup": null})");
  EXPECT_EQ(testing_support::UncoreRatioWrites(noPolicy.boots[0]), std::vector<uint32_t>{0xFF});
  // The settings are left at their defaults, which gave 0xFF in the automatic case, so the changed
  // 0xCE value is what suppresses the write.
  const auto notProgrammable = Boots(R"("msrs": {"0xce": "0x0c0020001a00"})");
  EXPECT_TRUE(testing_support::UncoreRatioWrites(notProgrammable.boots[0]).empty());
}
