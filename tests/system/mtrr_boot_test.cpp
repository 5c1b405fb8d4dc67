// One MTRR plan on every processor, seen from whole boots: the registers
// every processor ends with, the memory map they give, the order in which
// the processors changed their caches, and the exit from no-evict mode.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "mtrr/mtrr_plan.h"
#include "mtrr/mtrr_programming.h"
#include "sim/platform/boot_runner.h"
#include "sim/platform/module_image.h"
#include "sim/report/report.h"
#include "tests/support/mp_fixture.h"
#include "tests/support/sim_fixture.h"
#include "tests/support/whole_boot.h"

using sim::CacheEvent;
using sim::MemoryRange;
using testing_support::Machine;

namespace {

constexpr uint8_t UC = sim::kTypeUncacheable, WB = sim::kTypeWriteBack;

sim::BootRecord Boot(const sim::MachineDescription& machine) {
  sim::BootOptions options;
  options.stuckAfter = std::chrono::milliseconds(20000);
  sim::SequenceResult result = sim::RunBootSequence(machine, options);
  EXPECT_EQ(result.boots.size(), 1u);
  return result.boots.at(0);
}

// What the BSP plans on this machine before anything else has run.
MTRR_SETTINGS_TABLE PlanOf(const sim::MachineDescription& machine) {
  MTRR_SETTINGS_TABLE table{};
  testing_support::RunOnBootProcessor(machine, [&](sim::Platform&) {
    const uint64_t smramBase = (machine.smramBaseRegister & 0xFC000000u) + 0x03000000u;
    BuildMtrrSettings(smramBase + 0x800000, &table);
  });
  return table;
}

uint64_t MemoryTopOf(const sim::MachineDescription& machine) {
  return (machine.smramBaseRegister & 0xFC000000u) + 0x03000000u + 0x800000u;
}

bool IsTableMtrr(uint32_t msr) { return (msr >= 0x200 && msr < 0x240) || (msr >= 0x250 && msr <= 0x26F); }

std::vector<CacheEvent> EventsOf(const sim::BootRecord& boot, uint32_t apicId) {
  std::vector<CacheEvent> out;
  for (const CacheEvent& e : boot.cacheEvents)
    if (e.apicId == apicId) out.push_back(e);
  return out;
}

// A processor's events before its first CR0 write: what ExitNoEvictMode did.
std::vector<CacheEvent> NoEvictExitOf(const sim::BootRecord& boot, uint32_t apicId) {
  std::vector<CacheEvent> out;
  for (const CacheEvent& e : EventsOf(boot, apicId)) {
    if (e.kind == CacheEvent::Kind::Cr0) break;
    out.push_back(e);
  }
  return out;
}

std::string Describe(const std::vector<CacheEvent>& events) {
  std::string text;
  for (const CacheEvent& e : events) {
    switch (e.kind) {
      case CacheEvent::Kind::Cr0: text += "cr0=" + sim::HexString(e.value) + " "; break;
      case CacheEvent::Kind::Wbinvd: text += "wbinvd "; break;
      case CacheEvent::Kind::Invd: text += "invd "; break;
      case CacheEvent::Kind::Msr: text += sim::HexString(e.msr) + "=" + sim::HexString(e.value) + " "; break;
    }
  }
  return text;
}

class MtrrPlanOnEveryPreset : public testing::TestWithParam<std::string> {};

}  // namespace

// After a boot every processor holds the plan, MTRRs and caches on, and its
// MTRRs give the map the plan is for: write-back up to the memory top but
// for the legacy hole, the rest uncacheable. The flash window the plan adds
// in its highest pair is taken out again at the end of PEI by each core's
// first thread, for both threads: they share the core's MTRRs. An S3 resume
// with a saved table writes that table instead (the presets' are empty).
TEST_P(MtrrPlanOnEveryPreset, EveryProcessorHoldsThePlanAndMapsMemoryAsPlanned) {
  const sim::MachineDescription machine = sim::LoadPreset(GetParam());
  const MTRR_SETTINGS_TABLE plan = PlanOf(machine);
  const sim::BootRecord boot = Boot(machine);
  ASSERT_TRUE(boot.Clean()) << boot.diagnosis;
  const uint64_t top = MemoryTopOf(machine);
  const uint64_t width = 1ull << machine.physicalAddressBits;
  const std::vector<MemoryRange> withWindow = {
      {0, 0xA0000, WB},          {0xA0000, 0x100000, UC},         {0x100000, top, WB},
      {top, 0xFF800000, UC},     {0xFF800000, 0x100000000, WB},   {0x100000000, width, UC}};
  const std::vector<MemoryRange> withoutWindow = {
      {0, 0xA0000, WB}, {0xA0000, 0x100000, UC}, {0x100000, top, WB}, {top, width, UC}};
  size_t planned = 0;
  for (const sim::ProcessorRecord& p : boot.processors) {
    SCOPED_TRACE("APIC ID " + std::to_string(p.apicId));
    const bool windowCleared = !(machine.bootMode == 0x11 && machine.cpuS3Resume.value_or(0) != 0);
    planned = 0;
    bool windowPlanned = false;
    for (const MTRR_SETTING& entry : plan.Entries) {
      if (entry.MsrIndex == 0) break;
      ++planned;
      ASSERT_TRUE(p.msrsWritten.count(entry.MsrIndex)) << sim::HexString(entry.MsrIndex);
      const bool windowPair = (entry.MsrIndex & 1) == 0 ? entry.MsrValue == 0xFF800006u
                                                        : plan.Entries[planned - 2].MsrValue == 0xFF800006u;
      windowPlanned = windowPlanned || windowPair;
      EXPECT_EQ(p.msrsWritten.at(entry.MsrIndex), windowPair && windowCleared ? 0 : entry.MsrValue)
          << sim::HexString(entry.MsrIndex);
    }
    EXPECT_TRUE(windowPlanned);
    EXPECT_EQ(p.msrsWritten.at(0x2FF), 0xC00u);
    EXPECT_EQ(p.cr0 & 0x60000000u, 0u) << "caches still off";
    EXPECT_EQ(p.memoryMap, windowCleared ? withoutWindow : withWindow);
  }
  const size_t pairs = std::min<size_t>(machine.msrs.at(0xFE).value & 0xFF, 20);
  EXPECT_EQ(planned, 11u + 2 * pairs);  // every pair of the processor's
}

INSTANTIATE_TEST_SUITE_P(MtrrBoot, MtrrPlanOnEveryPreset, testing::ValuesIn(testing_support::PresetNames()),
                         [](const auto& info) { return testing_support::TestNameOf(info.param); });

// Machines whose plan differs: another pair count, another SMRAM base, a
// flash window left out because earlier firmware still holds the highest
// pair's mask. The map is what the plan's ranges give on every thread, the
// flash window (where the plan has it) taken out at the end of PEI.
TEST(MtrrBoot, TheMapFollowsThePlanOnOtherMachines) {
  struct Case {
    const char* name;
    std::string fields;
    uint64_t top;
    bool flashWriteBack;
  };
  const Case cases[] = {
      {"eight pairs", R"("variableMtrrs": 8)", 0x7F800000, true},
      {"32 pairs, the table plans 20", R"("variableMtrrs": 32)", 0x7F800000, true},
      {"SMRAM at 0x3F000000", R"("smramBaseRegister": "0x3c000000")", 0x3F800000, true},
      {"highest mask already set", R"("msrs": {"0x213": "0xfff800800"})", 0x7F800000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const sim::MachineDescription machine = Machine(R"("topology": {"coresPerPackage": 2, "threadsPerCore": 2}, )" + c.fields);
    const sim::BootRecord boot = Boot(machine);
    ASSERT_TRUE(boot.Clean()) << boot.diagnosis;
    const std::vector<MemoryRange> withoutWindow = {
        {0, 0xA0000, WB}, {0xA0000, 0x100000, UC}, {0x100000, c.top, WB}, {c.top, 1ull << 36, UC}};
    for (const sim::ProcessorRecord& p : boot.processors) EXPECT_EQ(p.memoryMap, withoutWindow) << p.apicId;
    // Whether the plan had the window: its base written on every processor.
    std::set<uint32_t> wroteWindow;
    for (const CacheEvent& e : boot.cacheEvents)
      if (e.kind == CacheEvent::Kind::Msr && IsTableMtrr(e.msr) && e.value == 0xFF800006u) wroteWindow.insert(e.apicId);
    EXPECT_EQ(wroteWindow.size(), c.flashWriteBack ? boot.processors.size() : 0u);
  }
}

// The barriers, from the recorded order of the changes, in both MTRR
// windows of a boot (the entry's plan, and the end of PEI taking the flash
// window out): no processor writes an MTRR of the table before every
// processor has disabled its caches and every core's first thread has
// turned the MTRRs its sibling shares off, and none turns MTRRs or caches on
// again before every processor has written its table and its prefetchers
// (a sibling still writing the table its first thread already turned back
// on). Racy timing makes a missing barrier show.
TEST(MtrrBoot, NoProcessorOvertakesTheOthersInTheMtrrWindow) {
  struct Window {
    uint64_t lastDisable = 0, firstTableWrite = ~0ull, lastTableOrPrefetchWrite = 0, firstEnable = ~0ull;
    std::set<uint32_t> disabled, enabled, wroteTable;
  };
  for (int seed = 1; seed <= 3; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const sim::BootRecord boot = Boot(Machine(
        R"("topology": {"packages": 2, "coresPerPackage": 4, "threadsPerCore": 2},
           "timing": {"seed": )" + std::to_string(seed) + R"(, "jitter": {"perTenThousand": 2000, "maxSleepUs": 20}})"));
    ASSERT_TRUE(boot.Clean()) << boot.diagnosis;
    std::vector<Window> windows(2);
    std::map<uint32_t, int> windowOf;  // per processor: its CR0 disables so far, less one
    for (const CacheEvent& e : boot.cacheEvents) {
      const bool disable = e.kind == CacheEvent::Kind::Cr0 && (e.value & 0x40000000u);
      if (disable) windowOf[e.apicId] = windowOf.count(e.apicId) ? windowOf[e.apicId] + 1 : 0;
      if (!windowOf.count(e.apicId)) continue;  // the no-evict exit, before the first window
      ASSERT_LT(windowOf[e.apicId], 2) << "a third MTRR window";
      Window& w = windows[static_cast<size_t>(windowOf[e.apicId])];
      if (disable) {
        w.disabled.insert(e.apicId);
        w.lastDisable = std::max(w.lastDisable, e.sequence);
      } else if (e.kind == CacheEvent::Kind::Cr0) {
        w.enabled.insert(e.apicId);
        w.firstEnable = std::min(w.firstEnable, e.sequence);
      } else if (e.kind == CacheEvent::Kind::Msr && (IsTableMtrr(e.msr) || e.msr == 0x1A4)) {
        if (e.msr != 0x1A4) {
          w.firstTableWrite = std::min(w.firstTableWrite, e.sequence);
          w.wroteTable.insert(e.apicId);
        }
        w.lastTableOrPrefetchWrite = std::max(w.lastTableOrPrefetchWrite, e.sequence);
      } else if (e.kind == CacheEvent::Kind::Msr && e.msr == 0x2FF && e.value == 0xC00) {
        w.firstEnable = std::min(w.firstEnable, e.sequence);
      } else if (e.kind == CacheEvent::Kind::Msr && e.msr == 0x2FF && (e.value & 0x800) == 0) {
        // A core's first thread turns its MTRRs off for both threads.
        w.lastDisable = std::max(w.lastDisable, e.sequence);
      }
    }
    for (size_t i = 0; i < windows.size(); ++i) {
      SCOPED_TRACE(i == 0 ? "the plan" : "the end of PEI");
      const Window& w = windows[i];
      EXPECT_EQ(w.disabled.size(), boot.processors.size());
      EXPECT_EQ(w.enabled.size(), boot.processors.size());
      // The plan on every processor; the window's pair cleared by each core's first thread.
      EXPECT_EQ(w.wroteTable.size(), i == 0 ? boot.processors.size() : boot.processors.size() / 2);
      EXPECT_LT(w.lastDisable, w.firstTableWrite);
      EXPECT_LT(w.lastTableOrPrefetchWrite, w.firstEnable);
    }
  }
}

// ExitNoEvictMode on every family: INVD before the register changes on the
// five families that need it, after them on the others; MTRRs off and bit 1
// cleared before bit 0. Nothing on the BSP's second thread, nor on the cores
// whose no-evict mode was already off.
TEST(MtrrBoot, NoEvictModeEndsInTheFamilysOrder) {
  struct Case {
    const char* signature;
    bool invalidateFirst;
  };
  const Case cases[] = {{"0x106a5", false}, {"0x206a7", true}, {"0x206c2", false}, {"0x206d7", true},
                        {"0x206e6", true},  {"0x206f2", true}, {"0x306a9", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.signature);
    const sim::BootRecord boot = Boot(Machine(std::string(R"("signature": ")") + c.signature +
                                              R"(", "topology": {"coresPerPackage": 2, "threadsPerCore": 2}, "noEvictModeAtReset": [0, 3])"));
    ASSERT_TRUE(boot.Clean()) << boot.diagnosis;
    const std::string registers = "0x2ff=0x0 0x2e0=0x1 0x2e0=0x0 ";
    const std::string expected = c.invalidateFirst ? "invd " + registers : registers + "invd ";
    EXPECT_EQ(Describe(NoEvictExitOf(boot, 0)), expected);  // the BSP's core
    EXPECT_EQ(Describe(NoEvictExitOf(boot, 2)), expected);  // named through its second thread, APIC ID 3
    EXPECT_EQ(Describe(NoEvictExitOf(boot, 1)), "");        // second thread: the core's register is its first's
    EXPECT_EQ(Describe(NoEvictExitOf(boot, 3)), "");
  }
  // The default: the BSP's core only.
  const sim::BootRecord boot = Boot(Machine(R"("topology": {"coresPerPackage": 2, "threadsPerCore": 2}, "noEvictModeAtReset": [])"));
  ASSERT_TRUE(boot.Clean()) << boot.diagnosis;
  for (uint32_t apicId = 0; apicId < 4; ++apicId) EXPECT_EQ(Describe(NoEvictExitOf(boot, apicId)), "") << apicId;
  const sim::BootRecord byDefault = Boot(Machine(R"("topology": {"coresPerPackage": 2, "threadsPerCore": 2, "bspApicId": 2})"));
  ASSERT_TRUE(byDefault.Clean()) << byDefault.diagnosis;
  EXPECT_EQ(Describe(NoEvictExitOf(byDefault, 2)), "invd 0x2ff=0x0 0x2e0=0x1 0x2e0=0x0 ");
  EXPECT_EQ(Describe(NoEvictExitOf(byDefault, 0)), "");
}
