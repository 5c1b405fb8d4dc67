// The memory map in the boot report: once when every processor's MTRRs give
// the same map, else one group per map with the processors that have it.
#include <gtest/gtest.h>

#include <string>

#include "sim/report/report.h"

namespace {

// Each map's index becomes its processor's APIC ID, so {kPlanned, kOff} gives 0x0 the first map
// and 0x1 the second. All processors go into a single boot record, hence boots[0] in the tests.
sim::SequenceResult BootWithMaps(const std::vector<std::vector<sim::MemoryRange>>& maps) {
  sim::SequenceResult result;
  result.machine.name = "maps";
  sim::BootRecord boot;
  for (uint32_t i = 0; i < maps.size(); ++i) {
    sim::ProcessorRecord p;
    p.apicId = i;
    p.memoryMap = maps[i];
    boot.processors.push_back(p);
  }
  result.boots.push_back(boot);
  return result;
}

// Each range is {base, end, type} with the end exclusive; the report shows type 6 as WB and 0 as
// UC.
const std::vector<sim::MemoryRange> kPlanned = {{0, 0xA0000, 6}, {0xA0000, 0x100000, 0}, {0x100000, 0x1000000000, 6}};
// Spans the same addresses as kPlanned, so the two maps differ in types and range count, not in
// coverage.
const std::vector<sim::MemoryRange> kOff = {{0, 0x1000000000, 0}};

}  // namespace

TEST(MemoryMapReport, OnceWhenEveryProcessorAgrees) {
  const auto report = sim::BuildJsonReport(BootWithMaps({kPlanned, kPlanned, kPlanned}));
  const auto& map = report["boots"][0]["memoryMap"];
  EXPECT_EQ(map["agreed"], true);
  // Asserted, not merely expected, because the lines below index into groups.
  ASSERT_EQ(map["groups"].size(), 1u);
  EXPECT_EQ(map["groups"][0]["apicIds"].size(), 3u);
  EXPECT_EQ(map["groups"][0]["ranges"][1], (nlohmann::json{{"base", "0xa0000"}, {"end", "0x100000"}, {"type", "UC"}}));
  const std::string text = sim::RenderTextReport(report);
  EXPECT_NE(text.find("Memory map (every processor):\n  [0x0, 0xa0000)  WB\n  [0xa0000, 0x100000)  UC\n"), std::string::npos)
      << text;
}

TEST(MemoryMapReport, PerGroupNamingTheProcessorsThatDiffer) {
  const auto report = sim::BuildJsonReport(BootWithMaps({kPlanned, kOff, kPlanned, kOff}));
  const auto& map = report["boots"][0]["memoryMap"];
  EXPECT_EQ(map["agreed"], false);
  ASSERT_EQ(map["groups"].size(), 2u);
  // Processors with equal maps share a group even when not adjacent: kPlanned sits at indices 0
  // and 2, kOff at 1 and 3.
  EXPECT_EQ(map["groups"][0]["apicIds"], (nlohmann::json{"0x0", "0x2"}));
  EXPECT_EQ(map["groups"][1]["apicIds"], (nlohmann::json{"0x1", "0x3"}));
  const std::string text = sim::RenderTextReport(report);
  EXPECT_NE(text.find("Memory map of APIC ID 0x1 0x3:\n  [0x0, 0x1000000000)  UC\n"), std::string::npos) << text;
  // The heading for an agreed map must not appear beside the per-group ones.
  EXPECT_EQ(text.find("every processor"), std::string::npos);
}
