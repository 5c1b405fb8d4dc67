// The final MTRR settings with a table saved by another firmware phase: only
// MTRRs of the processor are written, only values it takes, only from where
// the module may read, at most as many entries as its own table holds; what
// is left out is reported once, and the good entries are still written.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <vector>

#include "entry/final_mtrrs.h"
#include "mtrr/mtrr_table.h"
#include "sim/platform/platform.h"
#include "sim/report/report.h"
#include "tests/support/mp_fixture.h"

using testing_support::Machine;
using testing_support::MpRun;
using testing_support::WithNumberedProcessors;

namespace {

struct Entry {
  uint32_t msr;
  uint64_t value;
};

void Place(sim::Platform& platform, uint32_t address, const std::vector<Entry>& entries) {
  auto* bytes = static_cast<uint8_t*>(platform.Memory().Map(address, static_cast<uint32_t>(16 * entries.size())));
  ASSERT_NE(bytes, nullptr);
  for (size_t i = 0; i < entries.size(); ++i) {
    std::memcpy(bytes + 16 * i, &entries[i].msr, 4);
    std::memset(bytes + 16 * i + 4, 0xA5, 4);  // the reserved word: whatever the other phase left
    std::memcpy(bytes + 16 * i + 8, &entries[i].value, 8);
  }
}

constexpr uint32_t kLowTable = 0x50000;
constexpr uint32_t kSmramBase = 0x7F000000;  // the default SMRAM base register's

struct Outcome {
  std::vector<std::map<uint32_t, uint64_t>> mtrrs;  // per processor: 0x200 to 0x213
  std::vector<std::set<uint32_t>> writtenNow;       // MSRs first written by the application
  std::vector<sim::StatusCodeRecord> codes;         // reported by the application
  size_t faults = 0;
  std::vector<std::vector<uint8_t>> reservedWords;  // the table's reserved words afterwards
};

Outcome Apply(uint32_t address, const std::vector<Entry>& entries, uint8_t waitEach = 0) {
  Outcome out;
  WithNumberedProcessors(Machine(R"("topology": {"coresPerPackage": 2, "threadsPerCore": 2})"), [&](MpRun& run) {
    sim::Platform& platform = run.platform;
    if (!entries.empty()) Place(platform, address, entries);
    const size_t codesBefore = platform.Pei().StatusCodes().size();
    std::vector<std::set<uint32_t>> before;
    for (auto& cpu : platform.Processors()) before.push_back(platform.Msrs().WrittenBy(cpu->index));
    ApplyFinalMtrrs(run.services, run.context, address, waitEach);
    const auto codes = platform.Pei().StatusCodes();
    out.codes.assign(codes.begin() + static_cast<long>(codesBefore), codes.end());
    out.faults = platform.Msrs().Faults().size();
    for (auto& cpu : platform.Processors()) {
      std::map<uint32_t, uint64_t> mtrrs;
      for (uint32_t msr = 0x200; msr < 0x214; ++msr) mtrrs[msr] = platform.Msrs().Peek(cpu->index, msr).value_or(~0ull);
      out.mtrrs.push_back(mtrrs);
      std::set<uint32_t> now;
      for (uint32_t msr : platform.Msrs().WrittenBy(cpu->index))
        if (!before[cpu->index].count(msr)) now.insert(msr);
      out.writtenNow.push_back(now);
    }
    if (!entries.empty()) {
      const auto* bytes = static_cast<const uint8_t*>(platform.Memory().Map(address, 16 * static_cast<uint32_t>(entries.size())));
      for (size_t i = 0; i < entries.size(); ++i) out.reservedWords.emplace_back(bytes + 16 * i + 4, bytes + 16 * i + 8);
    }
  });
  return out;
}

bool IsMtrr(uint32_t msr) { return (msr >= 0x200 && msr < 0x214) || (msr >= 0x250 && msr <= 0x26F) || msr == 0x2FF; }

}  // namespace

TEST(SavedMtrrTable, AGoodTableIsWrittenEverywhereWithoutAReport) {
  for (uint8_t waitEach : {0, 1}) {
    const Outcome out = Apply(kLowTable, {{0x200, 0x6}, {0x201, 0xF80000800}, {0x250, 0x0606060606060606}, {0x2FF, 0xC06}, {0, 0}},
                              waitEach);
    EXPECT_TRUE(out.codes.empty());
    EXPECT_EQ(out.faults, 0u);
    for (size_t cpu = 0; cpu < out.mtrrs.size(); ++cpu) {
      EXPECT_EQ(out.mtrrs[cpu].at(0x200), 0x6u) << cpu;
      EXPECT_EQ(out.mtrrs[cpu].at(0x201), 0xF80000800u) << cpu;
    }
    for (const auto& words : out.reservedWords) EXPECT_EQ(words, std::vector<uint8_t>(4, 0xA5));
  }
}

// Every kind of bad entry in one table: the good ones around them are
// written, the bad ones nowhere, no processor faults, one report that counts
// them.
TEST(SavedMtrrTable, BadEntriesAreLeftOutAndReportedOnce) {
  const Outcome out = Apply(kLowTable, {
                                           {0x200, 0x80000006},          // good
                                           {0x1A0, 0x1},                 // not an MTRR
                                           {0x3A, 0x5},                  // not an MTRR (feature control)
                                           {0x201, 0xF80000800},         // good
                                           {0x202, 0x7},                 // reserved memory type
                                           {0x203, 0x1FF0000800},        // a bit at the 36-bit width
                                           {0x204, 0x106},               // reserved base bit 8
                                           {0x205, 0xFFF800801},         // reserved mask bit 0
                                           {0x214, 0x6},                 // a pair this processor lacks
                                           {0x259, 0x0202020202020202},  // reserved fixed type
                                           {0x2FF, 0x2C00},              // reserved default-type bit 13
                                           {0x206, 0x40000000},          // good: UC at 1 GB
                                           {0, 0},
                                       });
  ASSERT_EQ(out.codes.size(), 1u);
  EXPECT_EQ(out.codes[0].type, 0x80000002u);
  EXPECT_EQ(out.codes[0].value, 0x0303800Au);
  EXPECT_EQ(out.codes[0].instance, 9u);
  EXPECT_EQ(out.faults, 0u);
  for (size_t cpu = 0; cpu < out.mtrrs.size(); ++cpu) {
    SCOPED_TRACE(cpu);
    EXPECT_EQ(out.mtrrs[cpu].at(0x200), 0x80000006u);
    EXPECT_EQ(out.mtrrs[cpu].at(0x201), 0xF80000800u);
    EXPECT_EQ(out.mtrrs[cpu].at(0x202), 0u);
    EXPECT_EQ(out.mtrrs[cpu].at(0x203), 0u);
    EXPECT_EQ(out.mtrrs[cpu].at(0x206), 0x40000000u);
    for (uint32_t msr : out.writtenNow[cpu]) EXPECT_TRUE(IsMtrr(msr)) << sim::HexString(msr);
  }
}

// Where the table lies, or how long it runs, can keep the module from
// reading all of it: it reads what it may, writes the good entries of that,
// and reports one entry left out.
TEST(SavedMtrrTable, OnlyWhatMayBeReadIsRead) {
  std::vector<Entry> long60;
  for (uint64_t i = 0; i < 60; ++i) long60.push_back({0x200, (i << 20) | 6});
  struct Case {
    const char* name;
    uint32_t address;
    std::vector<Entry> entries;
    uint64_t pair0Base;  // what MSR 0x200 ends with
  };
  const Case cases[] = {
      {"in SMRAM", kSmramBase, {{0x200, 0x6}, {0, 0}}, 0},
      {"in the last entry of SMRAM", kSmramBase + 0x800000 - 16, {{0x200, 0x6}}, 0},
      {"running past 4 GB", 0xFFFFFFF0u, {{0x200, 0x6}}, 0x6},
      {"longer than 52 entries", kLowTable, long60, (uint64_t{50} << 20) | 6},
      {"no terminator within 52 entries", kLowTable, std::vector<Entry>(52, {0x200, 0x6}), 0x6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome out = Apply(c.address, c.entries);
    ASSERT_EQ(out.codes.size(), 1u);
    EXPECT_EQ(out.codes[0].value, 0x0303800Au);
    EXPECT_EQ(out.codes[0].instance, 1u);
    EXPECT_EQ(out.faults, 0u);
    for (size_t cpu = 0; cpu < out.mtrrs.size(); ++cpu) {
      EXPECT_EQ(out.mtrrs[cpu].at(0x200), c.pair0Base) << cpu;
      EXPECT_EQ(out.mtrrs[cpu].at(0x201), 0u) << cpu;  // nothing from inside SMRAM
    }
  }
}

// Without a saved table the flash window goes, and nothing is reported.
TEST(SavedMtrrTable, WithoutOneTheFlashWindowIsRemoved) {
  WithNumberedProcessors(Machine(R"("topology": {"coresPerPackage": 2, "threadsPerCore": 2})"), [&](MpRun& run) {
    sim::Platform& platform = run.platform;
    for (auto& cpu : platform.Processors()) {
      platform.Msrs().Poke(cpu->index, 0x200, 0x6);
      platform.Msrs().Poke(cpu->index, 0x201, 0xF80000800);
      platform.Msrs().Poke(cpu->index, 0x212, 0xFF800006);
      platform.Msrs().Poke(cpu->index, 0x213, 0xFFF800800);
    }
    const size_t codesBefore = platform.Pei().StatusCodes().size();
    ApplyFinalMtrrs(run.services, run.context, 0, 0);
    EXPECT_EQ(platform.Pei().StatusCodes().size(), codesBefore);
    for (auto& cpu : platform.Processors()) {
      // Cleared by the core's first thread, for its sibling too.
      EXPECT_EQ(platform.Msrs().Peek(cpu->index, 0x212), 0u) << cpu->index;
      EXPECT_EQ(platform.Msrs().Peek(cpu->index, 0x200), 0x6u);
      EXPECT_EQ(platform.Msrs().Peek(cpu->index, 0x2FF), 0xC00u);
    }
  });
}
