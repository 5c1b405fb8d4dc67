// The simulated MTRRs and caches: what the hardware refuses, and the memory
// type every address gets from a processor's MTRRs.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "arch/access.h"
#include "sim/devices/mtrr_cache.h"
#include "sim/machine/family_model.h"
#include "sim/machine/machine_json.h"
#include "sim/report/report.h"
#include "tests/support/sim_fixture.h"

using sim::MemoryRange;
using testing_support::OneProcessorMachine;
using testing_support::RunOnBootProcessor;

namespace {
constexpr uint8_t UC = sim::kTypeUncacheable, WT = sim::kTypeWriteThrough, WB = sim::kTypeWriteBack,
                  WP = sim::kTypeWriteProtected;
}  // namespace

// Writes the hardware refuses with #GP become MSR faults and change nothing;
// the same registers take the values next to them.
TEST(MtrrCacheModel, RefusesWhatTheHardwareRefuses) {
  struct Case {
    uint32_t msr;
    uint64_t value;
    bool refused;
  };
  const Case cases[] = {
      {0x200, 0x80000006, false},          {0x200, 0x80000002, true},   // reserved type 2
      {0x200, 0x80000007, true},           {0x200, 0x80000106, true},   // reserved type 7; bit 8
      {0x200, 0xF00000006, false},         {0x200, 0x1000000006, true}, // bit 36 at the 36-bit width
      {0x201, 0xFF0000800, false},         {0x201, 0xFF0000801, true},  // mask bit 0 reserved
      {0x201, 0x1FF0000800, true},                                      // above the width
      {0x250, 0x0605040100000000, false},  {0x250, 0x0606060606060603, true},
      {0x2FF, 0xC06, false},               {0x2FF, 0xD00, true},        // bit 8 reserved
      {0x2FF, 0x1C00, true},               {0x2FF, 0xC03, true},
      {0x213, 0x800, false},               {0x214, 0x800, true},        // the ten pairs end at 0x213
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(sim::HexString(c.msr) + " <- " + sim::HexString(c.value));
    RunOnBootProcessor(OneProcessorMachine(), [&](sim::Platform& platform) {
      const uint64_t before = platform.Msrs().Peek(0, c.msr).value_or(0);
      WriteMsr64(c.msr, c.value);
      EXPECT_EQ(platform.Msrs().Faults().size(), c.refused ? 1u : 0u);
      EXPECT_EQ(platform.Msrs().Peek(0, c.msr).value_or(0), c.refused ? before : c.value);
    });
  }
}

TEST(MtrrCacheModel, NotWriteThroughWithCachingOnIsRefused) {
  RunOnBootProcessor(OneProcessorMachine(), [&](sim::Platform& platform) {
    const uint32_t before = ReadCr0();
    WriteCr0(before | 0x20000000u);  // NW without CD
    EXPECT_EQ(ReadCr0(), before);
    ASSERT_EQ(platform.Faults().size(), 1u);
    EXPECT_EQ(platform.Faults()[0].kind, "cr0");
    WriteCr0(before | 0x60000000u);  // both: caches off
    EXPECT_EQ(ReadCr0(), before | 0x60000000u);
    WriteBackInvalidateCaches();
    InvalidateCaches();
    const auto events = platform.Caches().Events();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[1].kind, sim::CacheEvent::Kind::Wbinvd);
    EXPECT_EQ(events[2].kind, sim::CacheEvent::Kind::Invd);
  });
}

// The architectural rules: MTRRs off is all uncacheable; the fixed ranges
// decide below 1 MB when enabled; among overlapping variable ranges UC wins,
// then WT over WB; the default type elsewhere.
TEST(MtrrCacheModel, TheEffectiveMapFollowsTheArchitecturalRules) {
  struct Case {
    const char* name;
    std::vector<std::pair<uint32_t, uint64_t>> msrs;
    std::vector<MemoryRange> map;
  };
  const uint64_t end = 1ull << 36;
  const Case cases[] = {
      {"MTRRs off", {{0x200, 0x6}, {0x201, 0xF80000800}, {0x2FF, 0x406}}, {{0, end, UC}}},
      {"default type only", {{0x2FF, 0x806}}, {{0, end, WB}}},
      {"fixed ranges first",
       {{0x250, 0x0505050505050505}, {0x200, 0x6}, {0x201, 0xF80000800}, {0x2FF, 0xC00}},
       {{0, 0x80000, WP}, {0x80000, 0x100000, UC}, {0x100000, 0x80000000, WB}, {0x80000000, end, UC}}},
      {"fixed ranges off: the variable ranges decide below 1 MB too",
       {{0x250, 0x0505050505050505}, {0x200, 0x6}, {0x201, 0xF80000800}, {0x2FF, 0x800}},
       {{0, 0x80000000, WB}, {0x80000000, end, UC}}},
      {"UC wins, WT over WB",
       {{0x200, 0x6}, {0x201, 0xF80000800}, {0x202, 0x10000000}, {0x203, 0xFFF000800},
        {0x204, 0x20000004}, {0x205, 0xFFF000800}, {0x2FF, 0x800}},
       {{0, 0x10000000, WB}, {0x10000000, 0x11000000, UC}, {0x11000000, 0x20000000, WB},
        {0x20000000, 0x21000000, WT}, {0x21000000, 0x80000000, WB}, {0x80000000, end, UC}}},
      {"a pair without its valid bit counts for nothing", {{0x200, 0x6}, {0x201, 0xF80000000}, {0x2FF, 0x800}}, {{0, end, UC}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunOnBootProcessor(OneProcessorMachine(), [&](sim::Platform& platform) {
      for (auto [msr, value] : c.msrs) platform.Msrs().Poke(0, msr, value);
      EXPECT_EQ(platform.Caches().EffectiveMap(0), c.map);
    });
  }
}

TEST(MtrrCacheModel, AMachineMayGiveAnotherVariablePairCount) {
  const sim::MachineDescription m = OneProcessorMachine("0x206a7", R"("variableMtrrs": 12)");
  EXPECT_EQ(m.msrs.at(0xFE).value & 0xFF, 12u);
  // Fixed ranges, write-combining and SMRR stay the family's.
  EXPECT_EQ(m.msrs.at(0xFE).value & ~0xFFull, sim::FamilyModelFor(0x206A0).msrs.at(0xFE).value & ~0xFFull);
  EXPECT_TRUE(m.msrs.count(0x217));
  EXPECT_FALSE(m.msrs.count(0x218));
  for (const char* bad : {R"("variableMtrrs": 0)", R"("variableMtrrs": 33)", R"("noEvictModeAtReset": [7])",
                          R"("noEvictModeAtReset": 0)"})
    EXPECT_THROW(OneProcessorMachine("0x206a7", bad), sim::MachineFormatError) << bad;
}

// The MTRRs are one per core on every family: a write by either thread is
// its sibling's register too, and the next core keeps its own. The PAT and
// CR0 stay each thread's, and so does the capability register MSR 0xFE.
TEST(MtrrCacheModel, TheMtrrsAreTheCoresAndThePatAndCr0EachThreads) {
  struct Case {
    uint32_t msr;
    uint64_t value;
    bool shared;  // by the two threads of a core
  };
  const Case cases[] = {
      {0x200, 0x80000006, true}, {0x213, 0xFF0000800, true}, {0x250, 0x0606060606060606, true},
      {0x26F, 0x0505050505050505, true}, {0x2FF, 0xC06, true}, {0x277, 0x0007040600070407, false},
  };
  for (uint32_t family : sim::KnownFamilies()) {
    SCOPED_TRACE(sim::HexString(family));
    const auto machine = OneProcessorMachine(sim::HexString(family | 1), R"("topology": {"threadsPerCore": 2, "coresPerPackage": 2})");
    for (const Case& c : cases) {
      SCOPED_TRACE(sim::HexString(c.msr));
      RunOnBootProcessor(machine, [&](sim::Platform& platform) {
        const uint64_t reset = platform.Msrs().Peek(0, c.msr).value_or(0);
        // Written by the second thread of the first core (processor 1).
        EXPECT_TRUE(platform.Caches().MsrWrite(*platform.Processors()[1], c.msr, c.value));
        EXPECT_EQ(platform.Msrs().Peek(1, c.msr), c.value);
        EXPECT_EQ(ReadMsr64(c.msr), c.shared ? c.value : reset) << "read on its first thread";
        EXPECT_EQ(platform.Msrs().Peek(2, c.msr), reset) << "the next core";
        EXPECT_TRUE(platform.Msrs().Faults().empty());
      });
    }
    RunOnBootProcessor(machine, [&](sim::Platform& platform) {
      EXPECT_EQ(platform.Msrs().Peek(1, 0xFE), platform.Msrs().Peek(0, 0xFE));
      EXPECT_EQ(machine.msrs.at(0xFE).scope, sim::MsrScope::Thread);
      // Caches off on the first thread: its sibling's CR0 stays as it was.
      const uint32_t sibling = platform.Processors()[1]->cr0;
      WriteCr0((ReadCr0() | 0x40000000u) & ~0x20000000u);
      EXPECT_EQ(platform.Processors()[1]->cr0, sibling);
    });
  }
}

// The memory map of a thread is its core's MTRRs': the sibling of the
// thread that wrote them has the same, the next core still its reset map.
TEST(MtrrCacheModel, ASiblingMapsMemoryAsItsCoresMtrrsSay) {
  RunOnBootProcessor(OneProcessorMachine("0x206a7", R"("topology": {"threadsPerCore": 2, "coresPerPackage": 2})"),
                     [&](sim::Platform& platform) {
                       WriteMsr64(0x200, 0x6);
                       WriteMsr64(0x201, 0xF80000800);
                       WriteMsr64(0x2FF, 0x800);
                       const std::vector<MemoryRange> map = {{0, 0x80000000, WB}, {0x80000000, 1ull << 36, UC}};
                       EXPECT_EQ(platform.Caches().EffectiveMap(0), map);
                       EXPECT_EQ(platform.Caches().EffectiveMap(1), map);
                       EXPECT_EQ(platform.Caches().EffectiveMap(2), (std::vector<MemoryRange>{{0, 1ull << 36, UC}}));
                       // The record keeps who wrote: the first thread, not its sibling.
                       std::set<uint32_t> writers;
                       for (const sim::CacheEvent& e : platform.Caches().Events()) writers.insert(e.cpu);
                       EXPECT_EQ(writers, std::set<uint32_t>{0});
                     });
}
