// The BSP chosen by features: the processor with the fewest runs the rest of
// the boot, the lowest number winning a tie, and the hand-off says which.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/handoff_view.h"
#include "tests/support/mp_fixture.h"

using testing_support::CodesWithValue;
using testing_support::CpuInfoHeader;
using testing_support::CpuInfoHobOf;
using testing_support::Machine;
using testing_support::Value;

namespace {

constexpr uint32_t kBspSelection = 0x00011005;
constexpr uint32_t kApInit = 0x00011007;
constexpr const char* kCpuPrivatePpi = "D9389382-08D8-4F7E-BFB0-1762FB5AF335";

// One processor without the extended feature of leaf 0x80000001 ECX bit 0.
std::string Lacking(uint32_t apicId) {
  return R"({"leaf": "0x80000001", "ecx": 0, "apicId": )" + std::to_string(apicId) + "}";
}

bool Called(const sim::BootRecord& boot, const std::string& service, const std::string& detail) {
  return std::any_of(boot.serviceCalls.begin(), boot.serviceCalls.end(), [&](const sim::ServiceCallRecord& call) {
    return call.service == service && call.status == 0 && call.detail.find(detail) != std::string::npos;
  });
}

}  // namespace

TEST(BspChoice, TheLeastFeaturedProcessorEndsAsTheOnlyBsp) {
  struct Case {
    const char* name;
    std::string fields;
    uint32_t finalBspApicId;
    uint32_t finalBspNumber;
    bool switched;
  };
  const std::string four = R"("topology": {"coresPerPackage": 4, "bspApicId": )";
  const Case cases[] = {
      {"identical, booted on processor 0", four + "0}", 0, 0, false},
      {"identical, booted on processor 2: the role moves to processor 0", four + "2}", 0, 0, true},
      {"booted on 0, processor 3 lacks a feature", four + "0}, \"cpuid\": [" + Lacking(3) + "]", 3, 3, true},
      {"booted on the one that lacks a feature", four + "2}, \"cpuid\": [" + Lacking(2) + "]", 2, 2, false},
      {"two lack one feature each: the lower number", four + "0}, \"cpuid\": [" + Lacking(3) + ", " + Lacking(1) + "]", 1, 1,
       true},
      {"two packages, booted on the second", R"("signature": "0x206d7", "topology": {"packages": 2, "coresPerPackage": 8, "threadsPerCore": 2, "bspApicId": 16})",
       0, 0, true},
      {"x2APIC mode, booted on an ID above 255",
       R"("x2apicAtReset": true, "topology": {"apicIds": [0, 1, "0x100", "0x101"], "threadsPerCore": 1, "coresPerPackage": 255, "bspApicId": "0x100"})",
       0, 0, true},
      {"x2APIC mode, the one to move to lies above 255",
       R"("x2apicAtReset": true, "topology": {"apicIds": [0, 1, "0x100", "0x101"], "threadsPerCore": 1, "coresPerPackage": 255, "bspApicId": 0},
          "cpuid": [)" + Lacking(0x101) + "]",
       0x101, 3, true},
      {"0x206F0: booted elsewhere, identical", R"("signature": "0x206f2", "topology": {"coresPerPackage": 4, "threadsPerCore": 2, "bspApicId": 5})",
       0, 0, true},
      {"0x206F0: booted on the least-featured, which keeps the flag",
       R"("signature": "0x206f2", "topology": {"coresPerPackage": 4, "threadsPerCore": 2, "bspApicId": 5}, "cpuid": [)" + Lacking(5) +
           "]",
       5, 5, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::BootOptions options;
    const sim::SequenceResult result = sim::RunBootSequence(Machine(c.fields), options);
    ASSERT_EQ(result.boots.size(), 1u);
    const sim::BootRecord& boot = result.boots[0];
    ASSERT_TRUE(boot.Clean()) << boot.diagnosis;

    // The rest of the boot ran on the chosen processor: the entry returned
    // there, and the private PPI it installed last is found at End of PEI.
    EXPECT_EQ(boot.finalBspApicId, c.finalBspApicId);
    for (const auto& p : boot.processors) EXPECT_EQ(p.bsp, p.apicId == c.finalBspApicId) << "APIC ID " << p.apicId;
    EXPECT_TRUE(Called(boot, "InstallPpi", kCpuPrivatePpi));
    EXPECT_TRUE(Called(boot, "LocatePpi", kCpuPrivatePpi));

    const auto hob = CpuInfoHobOf(boot);
    ASSERT_TRUE(hob.has_value());
    EXPECT_EQ(Value(CpuInfoHeader(*hob).BspIndex), c.finalBspNumber);

    const auto selections = CodesWithValue(boot, kBspSelection);
    ASSERT_EQ(selections.size(), c.switched ? 1u : 0u);
    if (c.switched) {
      // After the processors' set-up, and before the switch: the re-wake of
      // the former BSP still waits its INIT and start-up delays after it.
      // Only the SMM step, on the new BSP, reports after it.
      ASSERT_GE(boot.statusCodes.size(), 2u);
      EXPECT_EQ(boot.statusCodes[boot.statusCodes.size() - 2].value, kBspSelection);
      EXPECT_EQ(boot.statusCodes.back().value, 0x11008u);
      ASSERT_EQ(CodesWithValue(boot, kApInit).size(), 1u);
      EXPECT_GE(selections[0].virtualTimeUs, CodesWithValue(boot, kApInit)[0].virtualTimeUs);
      EXPECT_GT(boot.virtualTimeUs, selections[0].virtualTimeUs);
      EXPECT_EQ(selections[0].type, 1u);
      EXPECT_EQ(selections[0].instance, 0u);
    }
  }
}
