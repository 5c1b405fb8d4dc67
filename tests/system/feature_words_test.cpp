// Every processor's feature words, their AND, and the least-featured
// processor, gathered on simulated machines whose processors differ.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "handoff/cpu_features.h"
#include "tests/support/mp_fixture.h"

using testing_support::Machine;
using testing_support::MpRun;
using testing_support::WithNumberedProcessors;

namespace {

struct Gathered {
  std::vector<CPU_FEATURE_WORDS> words;
  CPU_FEATURE_WORDS common{};
  uint32_t leastFeatured = 0;
};

Gathered Gather(const std::string& fields) {
  Gathered g;
  WithNumberedProcessors(Machine(fields), [&](MpRun& run) {
    g.words.resize(run.context->CpuCount);
    g.leastFeatured = CollectCpuFeatures(static_cast<UINT8>(run.context->CpuCount), run.context, g.words.data(), &g.common);
  });
  return g;
}

}  // namespace

TEST(FeatureWords, EachProcessorsOwnWordsAndTheirAnd) {
  // Processor 2 lacks AES (leaf 1 ECX bit 25) and processor 1 execute-disable
  // (leaf 0x80000001 EDX bit 20).
  const Gathered g = Gather(R"("topology": {"coresPerPackage": 4}, "cpuid": [
      {"leaf": 1, "ecx": "0x1dbae3ff", "apicId": 2}, {"leaf": "0x80000001", "edx": "0x28000800", "apicId": 1}])");
  ASSERT_EQ(g.words.size(), 4u);
  EXPECT_EQ(g.words[0].CpuidEcx, 0x1FBAE3FFu);
  EXPECT_EQ(g.words[2].CpuidEcx, 0x1DBAE3FFu);
  EXPECT_EQ(g.words[1].ExtendedEdx, 0x28000800u);
  EXPECT_EQ(g.words[3].ExtendedEdx, 0x28100800u);
  EXPECT_EQ(g.common.CpuidEcx, 0x1DBAE3FFu);
  EXPECT_EQ(g.common.ExtendedEdx, 0x28000800u);
  EXPECT_EQ(g.common.ExtendedEcx, 1u);
  EXPECT_EQ(g.common.ExtraCapabilities, 1u);  // SMRR
  EXPECT_EQ(g.common.Reserved, 0u);
  // Each lacks one bit: the lower number.
  EXPECT_EQ(g.leastFeatured, 1u);
}

// Word 6: SMRR from MSR 0xFE, direct cache access from MSR 0x1F9 only where
// leaf 1 ECX bit 18 says the processor has it.
TEST(FeatureWords, TheExtraCapabilitiesWord) {
  struct Case {
    const char* name;
    const char* signature;
    const char* dcaCapability;  // MSR 0x1F9
    uint32_t expected;
  };
  const Case cases[] = {
      {"direct cache access with the CPUID flag", "0x206c2", "0x1", 3},
      {"the capability register clear", "0x206c2", "0x0", 1},
      {"no CPUID flag: the register is not taken", "0x206a7", "0x1", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Gathered g = Gather(std::string(R"("signature": ")") + c.signature +
                              R"(", "topology": {"coresPerPackage": 2}, "msrs": {"0x1f9": ")" + c.dcaCapability + R"("})");
    EXPECT_EQ(g.words[0].ExtraCapabilities, c.expected);
    EXPECT_EQ(g.words[1].ExtraCapabilities, c.expected);
    EXPECT_EQ(g.common.ExtraCapabilities, c.expected);
  }
}

// A processor whose highest basic leaf is 3 has words 2 to 5 at 0, and so
// the fewest features.
TEST(FeatureWords, AProcessorWithFewBasicLeavesHasNoExtendedWords) {
  const Gathered g = Gather(R"("topology": {"coresPerPackage": 3}, "cpuid": [{"leaf": 0, "eax": 3, "apicId": 2}])");
  EXPECT_EQ(g.words[2].ExtendedEax, 0u);
  EXPECT_EQ(g.words[2].ExtendedEbx, 0u);
  EXPECT_EQ(g.words[2].ExtendedEcx, 0u);
  EXPECT_EQ(g.words[2].ExtendedEdx, 0u);
  EXPECT_EQ(g.words[1].ExtendedEdx, 0x28100800u);
  EXPECT_EQ(g.common.ExtendedEdx, 0u);
  EXPECT_EQ(g.leastFeatured, 2u);
}

// Words 6 and 7 do not count: a processor without direct cache access is not
// less featured for it.
TEST(FeatureWords, TheExtraCapabilitiesDoNotDecideTheLeastFeatured) {
  const Gathered g = Gather(R"("signature": "0x206c2", "topology": {"coresPerPackage": 3}, "msrs": {"0x1f9": "0x1"},
      "cpuid": [{"leaf": 1, "ecx": "0x029ae3ff", "apicId": 2}, {"leaf": "0x80000001", "ecx": 0, "apicId": 1}])");
  // Processor 2 lacks the direct-cache-access flag (ECX bit 18) and so word
  // 6 bit 1 as well; processor 1 lacks one extended bit. Both lack one bit of
  // words 0 to 5.
  EXPECT_EQ(g.words[2].ExtraCapabilities, 1u);
  EXPECT_EQ(g.words[1].ExtraCapabilities, 3u);
  EXPECT_EQ(g.common.ExtraCapabilities, 1u);
  EXPECT_EQ(g.leastFeatured, 1u);
}

TEST(FeatureWords, CountBits32CountsEverySetBit) {
  const std::pair<uint32_t, uint8_t> cases[] = {{0, 0}, {1, 1}, {0x80000000u, 1}, {0xFFFFFFFFu, 32}, {0x1FBAE3FF, 23}};
  for (auto [value, count] : cases) EXPECT_EQ(CountBits32(value), count) << value;
}

TEST(FeatureWords, NoProcessorsNoneLeastFeatured) {
  CPU_FEATURE_WORDS common;
  EXPECT_EQ(CollectCpuFeatures(0, nullptr, nullptr, &common), 0xFFFFFFFFu);
}
