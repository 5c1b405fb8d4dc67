// Topology and identification queries, answered by the processor that asks.
// Each case boots a machine once per processor with that processor as the
// BSP, so that the query runs on every APIC ID of the table.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "lib/cpu_queries.h"
#include "tests/support/sim_fixture.h"

namespace {

struct TopologyCase {
  const char* what;
  std::string topology;  // the fields of "topology" besides the BSP
  std::string extra;     // further machine fields
  std::vector<uint32_t> apicIds;
  std::set<uint32_t> firstThreads;
  std::set<uint32_t> firstCores;
};

struct Answers {
  uint32_t initialApicId = 0;
  BOOLEAN firstThread = 0;
  BOOLEAN firstCore = 0;
};

Answers AskOn(const TopologyCase& c, uint32_t apicId) {
  std::string json = R"("topology": {)" + c.topology + R"(, "bspApicId": )" + std::to_string(apicId) + "}";
  if (!c.extra.empty()) json += ", " + c.extra;
  Answers a;
  testing_support::RunOnBootProcessor(testing_support::OneProcessorMachine("0x206d7", json), [&](sim::Platform&) {
    a.initialApicId = GetInitialApicId();
    a.firstThread = IsFirstThreadOfCore();
    a.firstCore = IsFirstCoreOfPackage();
  });
  return a;
}

}  // namespace

TEST(TopologyQueries, FirstThreadOfCoreAndFirstCoreOfPackageOnEveryApicIdOfTheTable) {
  const TopologyCase cases[] = {
      {"two threads per core", R"("threadsPerCore": 2, "coresPerPackage": 2, "apicIds": [0, 1, 2, 3])", "",
       {0, 1, 2, 3}, {0, 2}, {0, 1}},
      {"eight logical per package, two threads per core, IDs 0x10 to 0x17",
       R"("threadsPerCore": 2, "coresPerPackage": 4, "apicIds": [16, 17, 18, 19, 20, 21, 22, 23])", "",
       {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17}, {0x10, 0x12, 0x14, 0x16}, {0x10, 0x11}},
      {"one thread per core, two packages of four cores",
       R"("threadsPerCore": 1, "coresPerPackage": 4, "apicIds": [0, 1, 2, 3, 4, 5, 6, 7])", "",
       {0, 1, 2, 3, 4, 5, 6, 7}, {0, 1, 2, 3, 4, 5, 6, 7}, {0, 4}},
      {"four threads per core", R"("threadsPerCore": 4, "coresPerPackage": 2, "apicIds": [0, 1, 2, 3, 4, 5, 6, 7])",
       "", {0, 1, 2, 3, 4, 5, 6, 7}, {0, 4}, {0, 1, 2, 3}},
      {"sparse IDs of a second package", R"("threadsPerCore": 2, "coresPerPackage": 8, "apicIds": [0, 1, 32, 33, 36, 37])",
       "", {0, 1, 32, 33, 36, 37}, {0, 32, 36}, {0, 1, 32, 33}},
      // Only the 8-bit initial APIC ID counts: x2APIC IDs 0x100 and up fold
      // onto their low byte.
      {"x2APIC IDs above 255", R"("threadsPerCore": 2, "coresPerPackage": 2, "apicIds": [256, 257, 258, 259])",
       R"("x2apicAtReset": true)",
       {0x100, 0x101, 0x102, 0x103}, {0x100, 0x102}, {0x100, 0x101}},
      // A leaf 0xB that reports one thread per core makes every processor a
      // first thread whatever its APIC ID.
      {"leaf 0xB reports one thread", R"("threadsPerCore": 2, "coresPerPackage": 2, "apicIds": [0, 1, 2, 3])",
       R"("cpuid": [{"leaf": "0xb", "subleaf": 0, "ebx": "0x1"}])", {0, 1, 2, 3}, {0, 1, 2, 3}, {0}},
  };
  for (const TopologyCase& c : cases) {
    for (uint32_t id : c.apicIds) {
      Answers a = AskOn(c, id);
      EXPECT_EQ(a.initialApicId, id & 0xFF) << c.what;
      EXPECT_EQ(a.firstThread != 0, c.firstThreads.count(id) != 0) << c.what << ": IsFirstThreadOfCore on APIC ID " << id;
      EXPECT_EQ(a.firstCore != 0, c.firstCores.count(id) != 0) << c.what << ": IsFirstCoreOfPackage on APIC ID " << id;
    }
  }
}

TEST(TopologyQueries, LogicalProcessorsPerPackageComeFromLeaf1OfTheAskingProcessor) {
  // The same APIC IDs with 16 addressable logical processors per package
  // (leaf 1 EBX bits 23:16) on processor 8 only: 8 is then package-local
  // core 4, not the first core of a second package.
  TopologyCase c{"", R"("threadsPerCore": 2, "coresPerPackage": 4, "apicIds": [0, 1, 8, 9])",
                 R"("cpuid": [{"leaf": 1, "ebx": "0x08100800", "apicId": 8}])", {}, {}, {}};
  EXPECT_TRUE(AskOn(c, 0).firstCore);
  EXPECT_FALSE(AskOn(c, 8).firstCore);
  EXPECT_TRUE(AskOn(c, 8).firstThread);
  EXPECT_FALSE(AskOn(c, 9).firstThread);
  EXPECT_TRUE(AskOn(c, 9).firstCore) << "9 is core 0 of the second package";
}

TEST(IdentificationQueries, SignatureAndPlatformIdOfTheAskingProcessor) {
  auto machine = testing_support::OneProcessorMachine(
      "0x206c2", R"("platformId": 5, "topology": {"threadsPerCore": 2, "apicIds": [0, 1], "bspApicId": 1},
                    "processorOverrides": [{"apicId": 1, "signature": "0x206c5", "platformId": 2}])");
  testing_support::RunOnBootProcessor(machine, [](sim::Platform& platform) {
    EXPECT_EQ(GetProcessorSignature(), 0x206C5u) << "stepping included";
    EXPECT_EQ(GetPlatformId(), 2u);
    // Only bits 52:50 of MSR 0x17 make the platform ID.
    platform.Msrs().Poke(platform.Machine().bspIndex, 0x17, 0xFFE3FFFFFFFFFFFFull | (6ull << 50));
    EXPECT_EQ(GetPlatformId(), 6u);
  });
}
