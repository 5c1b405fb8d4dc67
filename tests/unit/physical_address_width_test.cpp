// The physical-address width the MTRR masks are cut to: from CPUID
// 0x80000008 where the processor has that leaf, else the width a processor
// without it has (which answers the leaf with another leaf's data).
#include <gtest/gtest.h>

#include "lib/cpu_queries.h"
#include "mtrr/mtrr_plan.h"
#include "tests/support/sim_fixture.h"

namespace {

struct WidthCase {
  const char* name;
  const char* cpuid;  // the machine's CPUID overrides
  UINT32 bits;
};

void PrintTo(const WidthCase& c, std::ostream* out) { *out << c.name; }

class PhysicalAddressWidth : public ::testing::TestWithParam<WidthCase> {};

TEST_P(PhysicalAddressWidth, IsTakenOnlyFromALeafTheProcessorHas) {
  const WidthCase& c = GetParam();
  std::string extra = R"("physicalAddressBits": 39)";
  if (c.cpuid[0] != '\0') extra += std::string(R"(, "cpuid": )") + c.cpuid;
  testing_support::RunOnBootProcessor(testing_support::OneProcessorMachine("0x206a7", extra), [&](sim::Platform&) {
    EXPECT_EQ(GetPhysicalAddressBits(), c.bits);
    EXPECT_EQ(MtrrPhysicalAddressMask(), (1ull << c.bits) - 1);
  });
}

INSTANTIATE_TEST_SUITE_P(
    Leaves, PhysicalAddressWidth,
    ::testing::Values(
        WidthCase{"FromTheAddressSizeLeaf", "", 39},
        // Highest extended leaf 0x80000004: leaf 0x80000008 would answer with
        // the highest basic leaf's data, here an EAX of 1.
        WidthCase{"WithoutTheLeafAndWithPae", R"([{"leaf": "0x80000000", "eax": "0x80000004"}, {"leaf": 0, "eax": 2},
                                                  {"leaf": 2, "eax": 1}])", 36},
        WidthCase{"WithoutTheLeafOrPae", R"([{"leaf": "0x80000000", "eax": "0x80000004"}, {"leaf": 1, "edx": "0xbfebfbbf"}])",
                  32}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
