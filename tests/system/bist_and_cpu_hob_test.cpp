// The self-test results handed on and reported, and the CPU HOB's widths.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "platform/cpu_bist.h"
#include "platform/module_guids.h"
#include "tests/support/handoff_view.h"
#include "tests/support/mp_fixture.h"

using testing_support::CodesWithValue;
using testing_support::CpuInfoHobOf;
using testing_support::CpuInfoRecord;
using testing_support::Machine;
using testing_support::Value;

namespace {

sim::BootRecord Boot(const std::string& fields) {
  sim::BootOptions options;
  sim::SequenceResult result = sim::RunBootSequence(Machine(fields), options);
  EXPECT_EQ(result.boots.size(), 1u);
  return result.boots.at(0);
}

constexpr uint32_t kBistFailure = 0x00011004;

}  // namespace

// Four processors; what each record's BIST ends as and which self-test codes
// follow, from the values at wake-up and the platform's list.
TEST(Bist, RecordsAndReportsFollowTheWakeUpValuesAndThePlatformsList) {
  struct Case {
    const char* name;
    const char* signature;
    const char* overrides;  // processorOverrides: the BIST each reports at wake-up
    const char* bistPpi;
    std::vector<uint32_t> recorded;                       // by processor number = APIC ID
    std::vector<std::pair<uint32_t, uint32_t>> reported;  // (instance, BIST), in order
  };
  const Case cases[] = {
      {"wake-up values, the BSP's not kept", "0x206a7", R"([{"apicId": 0, "bist": 9}, {"apicId": 2, "bist": "0x40"}])",
       "null", {0, 0, 0x40, 0}, {{2, 0x40}}},
      {"the platform's list overrides, an unknown APIC ID is skipped", "0x206a7",
       R"([{"apicId": 2, "bist": "0x40"}, {"apicId": 1, "bist": 7}])",
       R"([{"apicId": 2, "bist": 0}, {"apicId": "0x77", "bist": 5}, {"apicId": 3, "bist": "0x80000000"}, {"apicId": 0, "bist": 1}])",
       {1, 7, 0, 0x80000000}, {{0, 1}, {1, 7}, {3, 0x80000000}}},
      {"a list with no pairs changes nothing", "0x206a7", R"([{"apicId": 3, "bist": 3}])", "[]", {0, 0, 0, 3}, {{3, 3}}},
      {"4 passes on the family 0x106A0", "0x106a5", R"([{"apicId": 3, "bist": 4}])",
       R"([{"apicId": 1, "bist": 4}, {"apicId": 2, "bist": 5}])", {0, 0, 5, 0}, {{2, 5}}},
      {"4 fails on any other family", "0x206a7", R"([{"apicId": 3, "bist": 4}])",
       R"([{"apicId": 1, "bist": 4}, {"apicId": 2, "bist": 5}])", {0, 4, 5, 4}, {{1, 4}, {2, 5}, {3, 4}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const sim::BootRecord boot = Boot(std::string(R"("signature": ")") + c.signature +
                                      R"(", "topology": {"coresPerPackage": 4}, "processorOverrides": )" + c.overrides +
                                      R"(, "bistPpi": )" + c.bistPpi);
    ASSERT_EQ(boot.outcome, sim::BootOutcome::Completed) << boot.diagnosis;
    const auto hob = CpuInfoHobOf(boot);
    ASSERT_TRUE(hob.has_value());
    for (uint32_t n = 0; n < 4; ++n) EXPECT_EQ(Value(CpuInfoRecord(*hob, n).Bist), c.recorded[n]) << "processor " << n;

    const auto codes = CodesWithValue(boot, kBistFailure);
    ASSERT_EQ(codes.size(), c.reported.size());
    for (size_t i = 0; i < codes.size(); ++i) {
      EXPECT_EQ(codes[i].type, 0x80000002u);
      EXPECT_EQ(codes[i].instance, c.reported[i].first);
      EXPECT_FALSE(codes[i].callerId.has_value());
      ASSERT_TRUE(codes[i].data.has_value());
      ASSERT_EQ(codes[i].data->size(), sizeof(CPU_BIST_STATUS_DATA));
      CPU_BIST_STATUS_DATA data;
      std::memcpy(&data, codes[i].data->data(), sizeof(data));
      EXPECT_EQ(data.Header.HeaderSize, 0x14);
      EXPECT_EQ(data.Header.Size, 4);
      EXPECT_TRUE(GuidEquals(&data.Header.Type, &gCpuBistStatusDataGuid));
      EXPECT_EQ(data.Bist, c.reported[i].second);
    }
  }
}

// The module reads at most 1024 pairs of the platform's list, so that a count
// the list does not hold cannot send it through memory for ever.
TEST(Bist, APlatformListLongerThanTheBoundIsReadUpToIt) {
  std::string pairs = "[";
  for (int i = 0; i < 1100; ++i) pairs += std::string(i ? ", " : "") + R"({"apicId": "0x7f", "bist": 1})";
  pairs += R"(, {"apicId": 1, "bist": 2}])";
  const sim::BootRecord boot = Boot(R"("topology": {"coresPerPackage": 2}, "bistPpi": )" + pairs);
  ASSERT_TRUE(boot.Clean()) << boot.diagnosis;
  const auto hob = CpuInfoHobOf(boot);
  ASSERT_TRUE(hob.has_value());
  // The pair for APIC ID 1 lies past the bound: not read.
  EXPECT_EQ(Value(CpuInfoRecord(*hob, 1).Bist), 0u);
  EXPECT_TRUE(CodesWithValue(boot, kBistFailure).empty());
}

// One CPU HOB in the end: created when the list has none, its memory width
// narrowed to the processor's, a smaller one kept, the I/O width 16.
TEST(CpuHob, CreatedNarrowedOrKept) {
  struct Case {
    const char* name;
    const char* existing;  // the cpuHob field, or "" for none
    uint32_t addressBits;  // the processor's
    uint8_t expected;
  };
  const Case cases[] = {
      {"created", "", 36, 36},
      {"created on a 46-bit processor", "", 46, 46},
      {"an existing HOB of 0xFF narrowed", R"("cpuHob": {})", 46, 46},
      {"an existing smaller width kept", R"("cpuHob": {"sizeOfMemorySpace": 36})", 46, 36},
      {"an existing equal width kept", R"("cpuHob": {"sizeOfMemorySpace": 39})", 39, 39},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string fields = R"("physicalAddressBits": )" + std::to_string(c.addressBits);
    if (*c.existing) fields += std::string(", ") + c.existing;
    const sim::BootRecord boot = Boot(fields);
    ASSERT_TRUE(boot.Clean()) << boot.diagnosis;
    const auto cpuHobs = testing_support::CpuHobsOf(boot);
    ASSERT_EQ(cpuHobs.size(), 1u);
    EXPECT_EQ(cpuHobs[0].SizeOfMemorySpace, c.expected);
    EXPECT_EQ(cpuHobs[0].SizeOfIoSpace, 0x10);
    for (uint8_t reserved : cpuHobs[0].Reserved) EXPECT_EQ(reserved, 0);
  }
}
