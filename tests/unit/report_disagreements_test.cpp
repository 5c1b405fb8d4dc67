// The report's disagreements: registers processors wrote that ended with
// different values. The APIC base's BSP flag (MSR 0x1B bit 8) is each
// processor's own and never makes one; any other difference does, listed
// with the whole values.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "sim/report/report.h"

namespace {

struct DisagreementCase {
  const char* name;
  std::vector<std::map<uint32_t, uint64_t>> written;  // per processor, APIC IDs 0, 1, ...
  std::map<std::string, std::vector<std::string>> expected;  // MSR -> the values listed
};

TEST(ReportDisagreements, TheBspFlagIsNoDisagreementOtherBitsAre) {
  const DisagreementCase cases[] = {
      {"only the BSP flag differs", {{{0x1B, 0xFEE00900}}, {{0x1B, 0xFEE00800}}, {{0x1B, 0xFEE00800}}}, {}},
      {"x2APIC mode differs too",
       {{{0x1B, 0xFEE00900}}, {{0x1B, 0xFEE00C00}}, {{0x1B, 0xFEE00800}}},
       {{"0x1b", {"0xfee00800", "0xfee00900", "0xfee00c00"}}}},
      {"another register's bit 8 counts",
       {{{0x1A0, 0x850089}}, {{0x1A0, 0x850189}}},
       {{"0x1a0", {"0x850089", "0x850189"}}}},
      {"a register only one processor wrote", {{{0x1A0, 1}}, {}}, {}},
  };
  for (const DisagreementCase& c : cases) {
    SCOPED_TRACE(c.name);
    sim::SequenceResult result;
    result.machine.name = "disagreements";
    sim::BootRecord boot;
    for (uint32_t i = 0; i < c.written.size(); ++i) {
      sim::ProcessorRecord p;
      p.apicId = i;
      p.msrsWritten = c.written[i];
      boot.processors.push_back(p);
    }
    result.boots.push_back(boot);
    const nlohmann::json report = sim::BuildJsonReport(result);
    std::map<std::string, std::vector<std::string>> found;
    for (const auto& d : report["boots"][0]["disagreements"])
      for (const auto& v : d["values"]) found[d["msr"].get<std::string>()].push_back(v["value"].get<std::string>());
    EXPECT_EQ(found, c.expected);
  }
}

}  // namespace
