// The first performance request (MSR 0x199) of every processor, from its
// CPU_INFO_HOB record: the maximum non-turbo ratio (or the flex ratio)
// under two caps, never below the minimum ratio. 0x206A0: ratios 0x22 down
// to 0x10, turbo 1-core limit 0x26; 0x106A0: 0x14 down to 0x0C.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tests/support/mp_fixture.h"
#include "tests/support/power_machines.h"

using testing_support::Machine;
using testing_support::WrittenMsr;

// Each case boots a machine of its own and compares the whole register value on each processor, so
// a ratio in the wrong byte fails as surely as a wrong ratio.
TEST(InitialPerformanceState, RequestFromTheRecordUnderBothCaps) {
  struct Case {
    const char* name;
    const char* signature;
    // The bytes at Setup 0x3E and 0x3F are the two caps, and the lower one wins: "3018" gives
    // min(0x22, 0x30, 0x18) = 0x18, so 0x1800 is requested.
    const char* variables;
    // An empty value would mean no write; every case here expects one, so a processor that skips
    // the request fails.
    std::optional<uint64_t> expected;
  };
  // A cap of 0 is a real cap, not "no limit": it pulls the ratio to 0 and the minimum lifts it to
  // 0x10. The turbo start is not held by the caps: with 0x3E at 0x20 the request is still 0x26. On
  // 0x106a5 the same 0x69 setting changes nothing, and the cap 0x10 holds.
  const Case cases[] = {
      {"no policy: the maximum, in bits 15:8", "0x206a7", R"({"Setup": null})", 0x2200},
      {"no caps", "0x206a7", R"({"Setup": {"patches": {"0x3e": "ffff", "0x7c": "01"}}})", 0x2200},
      {"first cap", "0x206a7", R"({"Setup": {"patches": {"0x3e": "20ff", "0x7c": "01"}}})", 0x2000},
      {"second cap below the first", "0x206a7", R"({"Setup": {"patches": {"0x3e": "3018", "0x7c": "01"}}})", 0x1800},
      {"a cap below the minimum gives the minimum", "0x206a7", R"({"Setup": {"patches": {"0x3e": "08ff", "0x7c": "01"}}})",
       0x1000},
      {"zero caps", "0x206a7", R"({"Setup": {}})", 0x1000},
      {"custom turbo without a non-turbo start: the 1-core turbo limit", "0x206a7",
       R"({"Setup": {"patches": {"0x3e": "20ff", "0x69": "01", "0x7c": "00"}}})", 0x2600},
      {"custom turbo 2 is not custom turbo", "0x206a7", R"({"Setup": {"patches": {"0x3e": "20ff", "0x69": "02"}}})",
       0x2000},
      {"0x306A0 starts at its own 1-core limit", "0x306a9", R"({"Setup": {"patches": {"0x3e": "ffff", "0x69": "01"}}})",
       0x2700},
      {"0x106A0: the ratio in bits 7:0", "0x106a5", R"({"Setup": {"patches": {"0x3e": "10ff", "0x69": "01"}}})", 0x10},
      {"0x106A0 below the minimum", "0x106a5", R"({"Setup": {"patches": {"0x3e": "ff02"}}})", 0x0C},
      {"flex ratio 0x1E replaces the maximum", "0x206a7",
       R"({"Setup": {"patches": {"0x3e": "ffff", "0x40": "1e", "0x7c": "01"}}})", 0x1E00},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = testing_support::BootSequence(
        Machine(std::string(R"("signature": ")") + c.signature +
                R"(", "topology": {"coresPerPackage": 2, "threadsPerCore": 2}, "variables": )" + c.variables));
    // Only the flex ratio case boots twice; in the others the last boot is also the first.
    const sim::BootRecord& boot = result.boots.back();  // after the flex ratio's reset
    ASSERT_TRUE(boot.Clean()) << boot.diagnosis;
    for (const auto& p : boot.processors) EXPECT_EQ(WrittenMsr(p, 0x199), c.expected) << p.apicId;
  }
}

// Without performance-state control (CPUID 1 ECX bit 7) nothing is requested.
TEST(InitialPerformanceState, NoRequestWithoutPerformanceStateControl) {
  // The override clears ECX bit 7 (low byte 0x7F) on APIC ID 1 alone, which shows that each
  // processor decides from its own CPUID.
  const auto result = testing_support::BootSequence(Machine(
      R"("topology": {"coresPerPackage": 2, "threadsPerCore": 2}, "cpuid": [{"leaf": 1, "ecx": "0x1fbae37f", "apicId": 1}],
         "variables": {"Setup": {"patches": {"0x3e": "ffff", "0x7c": "01"}}})"));
  const sim::BootRecord& boot = result.boots.back();
  ASSERT_TRUE(boot.Clean()) << boot.diagnosis;
  // The explicit optional gives both branches of the conditional a common type; a bare 0x2200
  // beside nullopt would not compile.
  for (const auto& p : boot.processors)
    EXPECT_EQ(WrittenMsr(p, 0x199), p.apicId == 1 ? std::nullopt : std::optional<uint64_t>(0x2200)) << p.apicId;
}
