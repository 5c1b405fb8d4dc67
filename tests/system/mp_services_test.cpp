// The multiprocessor services on whole simulated machines: wake-up,
// numbering, dispatch, parking, local APICs and the BSP switch.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include "arch/access.h"
#include "lib/register_access.h"
#include "mp/mp_services.h"
#include "sim/platform/boot_runner.h"
#include "sim/platform/module_image.h"
#include "tests/support/mp_fixture.h"
#include "tests/support/sim_fixture.h"

using testing_support::Machine;
using testing_support::MpRun;
using testing_support::ProcessorWithApicId;
using testing_support::WithNumberedProcessors;

namespace {

// Puts the separator in front of each ID but the first, so {0, 2, 4} gives "[0, 2, 4]" and an
// empty list gives "[]".
std::string ApicIdList(const std::vector<uint32_t>& ids) {
  std::string list;
  for (uint32_t id : ids) list += (list.empty() ? "" : ", ") + std::to_string(id);
  return "[" + list + "]";
}

// Describes one thread per core with explicit APIC IDs, kept in the caller's order, which is also
// the order of bring-up. `extra` is spliced in as further JSON members: it needs its own key but
// no leading or trailing comma, because the ", " is added here.
sim::MachineDescription MachineWithApicIds(const std::vector<uint32_t>& ids, uint32_t bspApicId,
                                           const std::string& extra = "") {
  return Machine(R"("topology": {"apicIds": )" + ApicIdList(ids) + R"(, "threadsPerCore": 1, "coresPerPackage": 255, "bspApicId": )" +
                 std::to_string(bspApicId) + "}" + (extra.empty() ? "" : ", " + extra));
}

// Records which processors ran a procedure, in order.
struct RunLog {
  // `next` hands each run a slot of its own in `numbers`, so two runs at once cannot write the
  // same entry. Nothing checks the bound: a test may log at most 512 runs.
  std::atomic<uint32_t> next{0};
  std::atomic<uint32_t> active{0};
  std::atomic<bool> overlapped{false};
  uint32_t numbers[512] = {};
};
// Points at a log on the running test's stack. Set it before any dispatch of RecordRun, which
// dereferences it without a check.
RunLog* gLog = nullptr;

void RecordRun(UINT32 cpuNumber, UINT32 /*argument*/) {
  // fetch_add returns the count before this run entered, so anything but 0 means another processor
  // is still between here and the fetch_sub below. The flag stays set once raised.
  if (gLog->active.fetch_add(1) != 0) gLog->overlapped = true;
  // Give any other processor that wrongly runs at the same time a chance to.
  for (int i = 0; i < 3; ++i) CpuPause();
  gLog->numbers[gLog->next.fetch_add(1)] = cpuNumber;
  gLog->active.fetch_sub(1);
}

// Indexed by processor number, not APIC ID, and shared by the tests in this file. The counts
// outlive a machine, so ResetCounters has to run before each boot whose counts are checked.
std::atomic<uint32_t> gCounters[256];
void ResetCounters() {
  for (auto& c : gCounters) c = 0;
}
void CountRun(UINT32 cpuNumber, UINT32 /*argument*/) { gCounters[cpuNumber].fetch_add(1); }

// 0xFFFFFFFF stands for "has not run". NoteApicId asks the simulator which processor is executing
// rather than trusting the number it is passed, so a procedure run on the wrong processor shows
// up.
std::atomic<uint32_t> gRanOnApicId{0xFFFFFFFF};
void NoteApicId(UINT32, UINT32) { gRanOnApicId = sim::Platform::Current().described.apicId; }

}  // namespace

struct NumberingCase {
  const char* name;
  std::vector<uint32_t> apicIds;  // in the order the platform brings them up
  uint32_t bspApicId;
};
// GoogleTest finds this overload through the parameter's type and prints the case name when a test
// fails. It has to stay in the same namespace as the struct.
void PrintTo(const NumberingCase& c, std::ostream* out) { *out << c.name; }

class Numbering : public ::testing::TestWithParam<NumberingCase> {};

// A processor's number must be the position of its APIC ID in the sorted list, whatever the
// bring-up order. With IDs 6, 2, 0, 4, 1, the ID 4 gets number 3.
TEST_P(Numbering, FollowsAscendingApicIdsWithStacksInTheSameOrder) {
  const NumberingCase& c = GetParam();
  std::vector<uint32_t> sorted = c.apicIds;
  std::sort(sorted.begin(), sorted.end());
  WithNumberedProcessors(MachineWithApicIds(c.apicIds, c.bspApicId), [&](MpRun& run) {
    MP_SERVICES_CONTEXT* mp = run.context;
    ASSERT_EQ(mp->CpuCount, sorted.size());
    uint32_t expectedBsp = static_cast<uint32_t>(std::find(sorted.begin(), sorted.end(), c.bspApicId) - sorted.begin());
    EXPECT_EQ(mp->BspIndex, expectedBsp);
    // Counts APs only, since the BSP takes no stack from the area. In the Gaps case the BSP is
    // number 2, so numbers 0, 1 and 3 have their stack tops at 0x1000, 0x2000 and 0x3000 above the
    // base.
    uint32_t k = 0;
    for (uint32_t n = 0; n < sorted.size(); ++n) {
      CPU_DATA_ENTRY* e = CpuEntry(mp, n);
      EXPECT_EQ(e->ApicId, sorted[n]) << "number " << n;
      if (n == expectedBsp) {
        EXPECT_EQ(e->Procedure, kBspProcedureMarker);
        EXPECT_EQ(e->StackTop, 0u);
      } else {
        EXPECT_EQ(e->StackTop, mp->ApStackBase + 0x1000 * ++k) << "number " << n;
        EXPECT_EQ(ProcessorWithApicId(run.platform, sorted[n]).moduleNumber, n);
      }
    }
  });
}

INSTANTIATE_TEST_SUITE_P(
    ApicIdTables, Numbering,
    ::testing::Values(NumberingCase{"Gaps", {0, 2, 4, 6}, 4}, NumberingCase{"BspHighest", {0, 1, 2, 3}, 3},
                      NumberingCase{"BspAlone", {5}, 5}, NumberingCase{"WideGaps", {0x10, 0x21, 0x40, 0x83}, 0x21},
                      NumberingCase{"BroughtUpOutOfOrder", {6, 2, 0, 4, 1}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WakeUp, GivesBackLowMemoryInterruptsAndSmis) {
  // Both starting states are tried, because a wake-up that simply turned interrupts and SMIs on,
  // or off, at its end would pass one of the two rounds.
  for (bool enabled : {true, false}) {
    sim::MachineDescription machine = MachineWithApicIds({0, 1, 2, 3}, 0);
    testing_support::RunOnBootProcessor(machine, [&](sim::Platform& platform) {
      uint8_t* low = platform.Memory().Low();
      // Recognisable, differing bytes go into two low-memory ranges, so that a byte left
      // overwritten, zeroed or shifted is noticed. The snapshot runs to 0x1040 and so also covers
      // the memory between the ranges and a little past the second.
      for (int i = 0; i < 0x20; ++i) low[i] = static_cast<uint8_t>(0xC0 + i);
      for (int i = 0; i < 0x32; ++i) low[0x1000 + i] = static_cast<uint8_t>(0x40 + i);
      std::vector<uint8_t> before(low, low + 0x1040);
      if (enabled) EnableInterrupts(); else DisableInterrupts();
      IoWrite32(0x430, enabled ? 1 : 0);
      const EFI_PEI_SERVICES** services = platform.Pei().ServicesPointer();
      MP_SERVICES_CONTEXT* mp = nullptr;
      void* stall = nullptr;
      (*services)->LocatePpi(services, &sim::kSimStallGuid, 0, nullptr, &stall);
      MpServicesInitialize(services, static_cast<EFI_PEI_STALL_PPI*>(stall), &mp);
      ASSERT_EQ(mp->CpuCount, 4u);
      EXPECT_EQ(std::vector<uint8_t>(low, low + 0x1040), before);
      EXPECT_EQ(GetInterruptState() != 0, enabled);
      EXPECT_EQ(IoRead32(0x430) & 1, enabled ? 1u : 0u);
      // A second, targeted wake-up (as a BSP switch does) restores them too.
      MpAssignCpuNumbers(services, mp);
      AtomicStore32(&mp->SlotMailbox, 1);
      // The park is waited for, so the re-wake below starts from a processor that has already been
      // counted as parked.
      MpParkCpu(mp, 1, kTrue);
      MpRewakeCpu(services, static_cast<EFI_PEI_STALL_PPI*>(stall), mp, 1);
      EXPECT_EQ(std::vector<uint8_t>(low, low + 0x1040), before);
      EXPECT_EQ(GetInterruptState() != 0, enabled);
      EXPECT_EQ(IoRead32(0x430) & 1, enabled ? 1u : 0u);
    });
  }
}

// Numbers stay dense when a processor is absent: APIC ID 3 moves up to number 2 instead of leaving
// a hole. The silent processor must still be waiting for its start-up IPI, and a whole boot of the
// same machine must end clean.
TEST(WakeUp, AProcessorThatNeverAnswersIsNotCounted) {
  auto machine = MachineWithApicIds({0, 1, 2, 3}, 0, R"("processorOverrides": [{"apicId": 2, "answersStartup": false}])");
  WithNumberedProcessors(machine, [](MpRun& run) {
    ASSERT_EQ(run.context->CpuCount, 3u);
    EXPECT_EQ(CpuEntry(run.context, 2)->ApicId, 3u);
    EXPECT_EQ(ProcessorWithApicId(run.platform, 2).state.load(), sim::RunState::WaitForSipi);
  });
  sim::BootOptions options;
  auto result = sim::RunBootSequence(machine, options);
  EXPECT_TRUE(result.boots.at(0).Clean()) << result.boots.at(0).diagnosis;
}

// Processors that start long after their start-up IPI, as a hypervisor's
// virtual processors do when there are more of them than host cores: each
// takes up to 45 ms, beyond the 32 ms the wake-up waits after the last
// start-up IPI. Every one must be counted, numbered and parked, and none may
// run the stub after the wake-up has given low memory back.
struct LateStartCase {
  const char* name;
  // Bounds in microseconds between which the start-up latencies are drawn; the seed selects the
  // draws, so a failing case can be repeated.
  uint32_t latencyMinUs, latencyMaxUs;
  uint32_t seed;
};
void PrintTo(const LateStartCase& c, std::ostream* out) { *out << c.name; }

class WakeUpLateStart : public ::testing::TestWithParam<LateStartCase> {};

// The IDs are 0 to 7 without gaps, so number and APIC ID must agree. The first part looks at the
// entries straight after numbering; the second runs the whole boot and looks at the state it
// leaves.
TEST_P(WakeUpLateStart, CountsEveryProcessorThatIsStillArriving) {
  const LateStartCase& c = GetParam();
  const auto machine = MachineWithApicIds(
      {0, 1, 2, 3, 4, 5, 6, 7}, 0,
      R"("timing": {"seed": )" + std::to_string(c.seed) + R"(, "startupLatencyUs": {"min": )" +
          std::to_string(c.latencyMinUs) + R"(, "max": )" + std::to_string(c.latencyMaxUs) + "}}");
  WithNumberedProcessors(machine, [](MpRun& run) {
    ASSERT_EQ(run.context->CpuCount, 8u);
    for (uint32_t n = 0; n < 8; ++n) EXPECT_EQ(CpuEntry(run.context, n)->ApicId, n) << "processor " << n;
  });
  sim::BootOptions options;
  auto result = sim::RunBootSequence(machine, options);
  const sim::BootRecord& boot = result.boots.at(0);
  EXPECT_TRUE(boot.Clean()) << boot.diagnosis;
  for (const auto& p : boot.processors) {
    EXPECT_TRUE(p.moduleNumber.has_value()) << "APIC ID " << p.apicId << " was never numbered";
    // The BSP is exempt from the parked check because it carries the boot on to its end.
    if (!p.bsp) {
      EXPECT_EQ(p.activity, "parked (halted, interrupts off)") << "APIC ID " << p.apicId;
    }
  }
}

// The first two cases share a range and differ in the seed. The last two go further, to 70 and 150
// ms, and in the third no processor starts sooner than 20 ms.
INSTANTIATE_TEST_SUITE_P(
    SlowProcessors, WakeUpLateStart,
    ::testing::Values(LateStartCase{"SpreadTo45ms", 1000, 45000, 4}, LateStartCase{"SpreadTo45msOtherDraws", 1000, 45000, 3},
                      LateStartCase{"AllBetween20And70ms", 20000, 70000, 1},
                      LateStartCase{"SpreadTo150ms", 1000, 150000, 2}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WakeUp, ANonZeroBistIsKeptInTheProcessorsEntry) {
  auto machine = MachineWithApicIds({0, 1, 2}, 0, R"("processorOverrides": [{"apicId": 1, "bist": "0x5a5a"}])");
  WithNumberedProcessors(machine, [](MpRun& run) {
    EXPECT_EQ(MpGetCpuBist(run.context, 0), 0u);
    EXPECT_EQ(MpGetCpuBist(run.context, 1), 0x5a5au);
    EXPECT_EQ(MpGetCpuBist(run.context, 2), 0u);
    // Number 3 is the first one past the end. The answer is all ones and not 0, since 0 is what a
    // processor with a zero BIST reports; the lookup of an unknown APIC ID below answers the same
    // way.
    EXPECT_EQ(MpGetCpuBist(run.context, 3), 0xFFFFFFFFu);
    EXPECT_EQ(MpFindCpuByApicId(run.context, 2), 2u);
    EXPECT_EQ(MpFindCpuByApicId(run.context, 7), 0xFFFFFFFFu);
  });
}

// The fixture is told not to number the processors, so both broadcasts happen while the entries
// have no numbers yet. Five processors, the BSP included, run the procedure twice: 10 runs, each
// passed number 0. Numbering afterwards must still work.
TEST(Dispatch, StartupBroadcastRunsEverywhereWithNumberZero) {
  RunLog log;
  gLog = &log;
  WithNumberedProcessors(MachineWithApicIds({0, 1, 2, 3, 4}, 2), [](MpRun& run) {
    MpStartupBroadcast(run.context, RecordRun, 0);
    MpStartupBroadcast(run.context, RecordRun, 0);
    MpAssignCpuNumbers(run.services, run.context);
    EXPECT_EQ(gLog->next.load(), 10u);
    for (uint32_t i = 0; i < 10; ++i) EXPECT_EQ(gLog->numbers[i], 0u);
    EXPECT_EQ(run.context->BspIndex, 2u);
  }, /*number=*/false);
}

// With the BSP at number 3, the APs run as 0, 1, 2, 4, 5 and the BSP follows. The order alone
// would not prove that each run ended before the next began; the `overlapped` flag does.
TEST(Dispatch, WaitEachRunsOneProcessorAfterAnotherInAscendingOrderTheBspLast) {
  RunLog log;
  gLog = &log;
  WithNumberedProcessors(MachineWithApicIds({0, 1, 2, 3, 4, 5}, 3), [](MpRun& run) {
    MpRunOnAllCpus(run.context, kTrue, kTrue, kTrue, RecordRun, 0);
    ASSERT_EQ(gLog->next.load(), 6u);
    EXPECT_EQ(std::vector<uint32_t>(gLog->numbers, gLog->numbers + 6), (std::vector<uint32_t>{0, 1, 2, 4, 5, 3}));
    EXPECT_FALSE(gLog->overlapped.load());
  });
}

TEST(Dispatch, RunOnCpuRefusesNumbersOutOfRangeAndParkedProcessors) {
  WithNumberedProcessors(MachineWithApicIds({0, 1, 2, 3}, 1), [](MpRun& run) {
    gRanOnApicId = 0xFFFFFFFF;
    EXPECT_EQ(MpRunOnCpu(run.context, 1, kTrue, NoteApicId, 0), kTrue);
    EXPECT_EQ(gRanOnApicId.load(), 1u);  // the BSP's number runs at once, on the BSP
    EXPECT_EQ(run.context->BusyCount, 0u);
    EXPECT_EQ(MpRunOnCpu(run.context, 3, kTrue, NoteApicId, 0), kTrue);
    EXPECT_EQ(gRanOnApicId.load(), 3u);
    // Reset to the "has not run" value ahead of the two refused calls, so that the last check
    // shows neither of them ran the procedure anywhere. Number 4 is the first out of range.
    gRanOnApicId = 0xFFFFFFFF;
    EXPECT_EQ(MpRunOnCpu(run.context, 4, kTrue, NoteApicId, 0), kFalse);
    MpParkCpu(run.context, 2, kTrue);
    EXPECT_EQ(MpRunOnCpu(run.context, 2, kTrue, NoteApicId, 0), kFalse);
    EXPECT_EQ(gRanOnApicId.load(), 0xFFFFFFFFu);
  });
}

// There is no AP to hand work to or wait for, so the waited dispatch has to return after the BSP's
// own run. APIC ID 7 still becomes number 0.
TEST(Dispatch, OnASingleProcessorEverythingRunsOnTheBsp) {
  RunLog log;
  gLog = &log;
  WithNumberedProcessors(MachineWithApicIds({7}, 7), [](MpRun& run) {
    MpRunOnAllCpus(run.context, kTrue, kFalse, kTrue, RecordRun, 0);
    EXPECT_EQ(gLog->next.load(), 1u);
    EXPECT_EQ(gLog->numbers[0], 0u);
    EXPECT_EQ(run.context->CpuCount, 1u);
  });
}

TEST(Dispatch, ParkingLeavesEveryApHaltedWithInterruptsOff) {
  WithNumberedProcessors(MachineWithApicIds({0, 1, 2, 3, 4}, 0), [](MpRun& run) {
    MpParkAllAps(run.context, kTrue);
    for (uint32_t n = 1; n < 5; ++n) {
      EXPECT_EQ(CpuEntry(run.context, n)->Parked, 1);
      EXPECT_EQ(CpuEntry(run.context, n)->Procedure, 0u);
    }
    while (AtomicLoad32(&run.context->ParkedCount) != 4) CpuPause();
    // The parked count does not say that a processor has reached its halt, so the simulated state
    // is polled before the flag is read. With the interrupt flag set, a halted processor could be
    // woken by a maskable interrupt.
    for (uint32_t id = 1; id < 5; ++id) {
      sim::SimProcessor& cpu = ProcessorWithApicId(run.platform, id);
      while (cpu.state.load() != sim::RunState::Halted) CpuPause();
      EXPECT_FALSE(cpu.interruptFlag) << "APIC ID " << id;
    }
  });
}

// After each round every counter must equal the round number: a lost run leaves it one short, a
// repeated run one over. The BSP has APIC ID 0, 6, 12 and 18 in turn, which are numbers 0, 3, 6
// and 9.
TEST(Dispatch, ManyRoundsOnSixteenProcessorsNeverLoseOrRepeatARun) {
  for (int boot = 0; boot < 4; ++boot) {
    ResetCounters();
    std::vector<uint32_t> ids;
    for (uint32_t i = 0; i < 16; ++i) ids.push_back(i * 2);
    WithNumberedProcessors(MachineWithApicIds(ids, static_cast<uint32_t>(boot * 6)), [&](MpRun& run) {
      for (uint32_t round = 1; round <= 150; ++round) {
        // Takes effect only in rounds that are not multiples of 3: rounds 10 and 20 wait for each
        // processor in turn, while round 30 goes through MpRunOnCpu instead.
        bool waitEach = round % 10 == 0;
        if (round % 3 == 0) {
          for (uint32_t n = 0; n < 16; ++n) MpRunOnCpu(run.context, n, kTrue, CountRun, 0);
        } else {
          MpRunOnAllCpus(run.context, kTrue, waitEach ? kTrue : kFalse, kTrue, CountRun, 0);
        }
        for (uint32_t n = 0; n < 16; ++n) ASSERT_EQ(gCounters[n].load(), round) << "processor " << n << " round " << round;
      }
    });
  }
}

// The two highest IDs sit on either side of the limit: 254 still fits xAPIC mode, while 255 is the
// broadcast address there and cannot name a processor.
TEST(LocalApic, AnX2ApicIdOf255SwitchesEveryProcessorTo2ApicMode) {
  for (uint32_t highest : {254u, 255u}) {
    sim::BootOptions options;
    auto result = sim::RunBootSequence(MachineWithApicIds({0, 1, 2, highest}, 1), options);
    const sim::BootRecord& boot = result.boots.at(0);
    ASSERT_TRUE(boot.Clean()) << boot.diagnosis;
    for (const auto& p : boot.processors) {
      EXPECT_EQ(p.x2apic, highest == 255) << "APIC ID " << p.apicId;
      EXPECT_EQ(p.svr & 0x1FF, 0x10Fu);
      EXPECT_EQ(p.lint1, p.bsp ? 0x400u : 0x10000u);
      // LINT0 takes legacy interrupts (0x700, ExtINT) only on the BSP in xAPIC mode. In x2APIC
      // mode it is masked there too, because the I/O APIC entry checked below delivers them
      // instead.
      EXPECT_EQ(p.lint0, p.bsp && highest != 255 ? 0x700u : 0x10000u);
    }
    // Redirection entry 0 of the I/O APIC is only aimed at the BSP in x2APIC
    // mode: at the final BSP, processor 0, which the BSP choice moved the
    // role to from APIC ID 1.
    EXPECT_EQ(boot.ioApic.registers[0x10], highest == 255 ? 0x700u : 0u);
    EXPECT_EQ(boot.ioApic.registers[0x11], 0u);
    // The destination half of the entry reads 0 both when it is aimed at APIC ID 0 and when nobody
    // touched it. Only the record of the write tells the two apart.
    EXPECT_EQ(boot.ioApic.written[0x11], highest == 255);
  }
}

class BspSwitch : public ::testing::TestWithParam<uint32_t> {};

TEST_P(BspSwitch, MovesTheThreadOfControlAndBringsTheFormerBspBackAsAnAp) {
  const uint32_t target = GetParam();
  ResetCounters();
  WithNumberedProcessors(MachineWithApicIds({0, 1, 2, 3}, 1), [&](MpRun& run) {
    MP_SERVICES_CONTEXT* mp = run.context;
    const uint32_t oldBsp = mp->BspIndex;
    ASSERT_EQ(oldBsp, 1u);
    // Programs the local APICs before the switch, so that the interrupt lines already have a BSP
    // setting that must move to the new BSP and be masked on the former one.
    MpRunOnAllCpus(mp, kTrue, kFalse, kTrue, ProgramLocalApic, 0);
    IoWrite8(0x21, 0x5A);
    EnableInterrupts();
    IoWrite32(0x430, 1);
    // Read before the switch because the stack changes owner: the new BSP's entry drops to 0 and
    // the former BSP takes over this AP stack.
    const uint32_t targetStack = CpuEntry(mp, target)->StackTop;

    MpSwitchBsp(run.services, run.stall, mp, target);

    // A switch to the BSP itself or past the last processor changes nothing.
    const uint32_t bsp = target < 4 ? target : oldBsp;
    EXPECT_EQ(sim::Platform::Current().described.apicId, bsp);
    EXPECT_EQ(mp->BspIndex, bsp);
    EXPECT_EQ(mp->ParkedCount, 0u);
    EXPECT_EQ(IoRead8(0x21), 0x5A);
    EXPECT_NE(GetInterruptState(), 0);
    EXPECT_EQ(IoRead32(0x430) & 1, 1u);
    // APIC IDs and numbers coincide on this machine, so `n` serves as both. Exactly one processor
    // may carry the BSP flag, bit 8 of MSR 0x1B.
    for (uint32_t n = 0; n < 4; ++n) {
      uint64_t base = run.platform.Msrs().Peek(ProcessorWithApicId(run.platform, n).index, 0x1B).value();
      EXPECT_EQ((base & 0x100) != 0, n == bsp) << "BSP flag of processor " << n;
    }
    if (target != oldBsp && target < 4) {
      EXPECT_EQ(CpuEntry(mp, target)->Procedure, kBspProcedureMarker);
      EXPECT_EQ(CpuEntry(mp, target)->StackTop, 0u);
      EXPECT_EQ(CpuEntry(mp, oldBsp)->StackTop, targetStack);
      EXPECT_EQ(CpuEntry(mp, oldBsp)->Parked, 0);
      sim::SimProcessor& former = ProcessorWithApicId(run.platform, oldBsp);
      // The register array holds 32-bit words, hence the offset divided by 4. The mask 0x1FFFF
      // keeps bits 0 to 16, and bit 16 is the one that masks the line.
      EXPECT_EQ(former.lapic[0x350 / 4] & 0x1FFFF, 0x10000u);
      EXPECT_EQ(former.lapic[0x360 / 4] & 0x1FFFF, 0x10000u);
      sim::SimProcessor& now = ProcessorWithApicId(run.platform, target);
      EXPECT_EQ(now.lapic[0x350 / 4] & 0x1FFFF, 0x700u);
      EXPECT_EQ(now.lapic[0x360 / 4] & 0x1FFFF, 0x400u);
    }
    // Every processor still takes work under its own number.
    MpRunOnAllCpus(mp, kTrue, kFalse, kTrue, CountRun, 0);
    for (uint32_t n = 0; n < 4; ++n) EXPECT_EQ(gCounters[n].load(), 1u) << "processor " << n;
  });
}

// The BSP starts as number 1, so 0, 2 and 3 are real switches, 1 asks for the BSP itself and 4
// lies past the last processor.
INSTANTIATE_TEST_SUITE_P(ToEveryProcessor, BspSwitch, ::testing::Values(0u, 1u, 2u, 3u, 4u));

// Two packages of four threads give APIC IDs 0 to 7, with 0 and 4 first in their packages. The BSP
// is neither of them, so a walk tied to the BSP rather than to the first thread would fail.
TEST(MemoryWindow, IsWalkedOncePerPackageByItsFirstThreadOnFamily206D0Only) {
  const std::string topology = R"("topology": {"packages": 2, "coresPerPackage": 2, "threadsPerCore": 2, "bsp": 5})";
  for (const char* signature : {"0x206d7", "0x206a7"}) {
    sim::BootOptions options;
    auto result = sim::RunBootSequence(Machine(std::string(R"("signature": ")") + signature + "\", " + topology), options);
    const sim::BootRecord& boot = result.boots.at(0);
    ASSERT_TRUE(boot.Clean()) << boot.diagnosis;
    const bool walks = std::string(signature) == "0x206d7";
    for (const auto& p : boot.processors) {
      const sim::WindowWalk& w = p.windowWalk;
      bool first = p.apicId == 0 || p.apicId == 4;
      EXPECT_EQ(w.reads, walks && first ? 393216u : 0u) << signature << " APIC ID " << p.apicId;
      if (w.reads != 0) {
        EXPECT_TRUE(w.ascending);
        EXPECT_FALSE(w.overlapped);
        EXPECT_EQ(w.firstAddress, 0x10000000u);
        // The numbers fit a step of 64 bytes: 393216 reads cover 0x1800000 bytes, so the window
        // ends at 0x11800000 and the last read is 0x40 below that.
        EXPECT_EQ(w.lastAddress, 0x117FFFC0u);
      }
    }
  }
}

// IDs cut to 8 bits would collide or sort wrongly: 0x100 would read as 0, the same as a real
// processor here. Sorted in full, the BSP's ID 3 gets number 1.
TEST(LocalApic, X2ApicIdsAbove255AreNumberedInX2ApicMode) {
  auto machine = Machine(R"("x2apicAtReset": true, "topology": {"apicIds": ["0x1ff", "0x100", 3, "0x101", 0], "threadsPerCore": 1, "coresPerPackage": 255, "bspApicId": 3})");
  WithNumberedProcessors(machine, [](MpRun& run) {
    EXPECT_EQ(run.context->X2ApicMode, 1);
    EXPECT_EQ(run.context->NeedsX2Apic, 1);
    const uint32_t expected[] = {0, 3, 0x100, 0x101, 0x1ff};
    ASSERT_EQ(run.context->CpuCount, 5u);
    for (uint32_t n = 0; n < 5; ++n) EXPECT_EQ(CpuEntry(run.context, n)->ApicId, expected[n]) << "number " << n;
    EXPECT_EQ(run.context->BspIndex, 1u);
  });
  sim::BootOptions options;
  auto result = sim::RunBootSequence(machine, options);
  const sim::BootRecord& boot = result.boots.at(0);
  ASSERT_TRUE(boot.Clean()) << boot.diagnosis;
  for (const auto& p : boot.processors) {
    EXPECT_TRUE(p.x2apic);
    ASSERT_TRUE(p.moduleNumber.has_value());
    EXPECT_EQ(p.moduleNumber, p.apicOrder) << "APIC ID " << p.apicId;
  }
  // Aimed first at the processor that booted, then at processor 0, which the
  // BSP choice made the BSP.
  EXPECT_EQ(boot.ioApic.registers[0x11], 0u);
}

TEST(StuckBoot, EndsWithADiagnosisInsteadOfAHang) {
  sim::ReloadModuleImage();
  sim::CmosRam cmos;
  sim::Platform platform(MachineWithApicIds({0, 1}, 0), 0, cmos);
  // Static so that the lambda can name it without a capture, and so that it still exists while the
  // platform, declared before it, is torn down. It stays 1, so the spin cannot end by itself and
  // the 300 ms limit has to.
  static UINT32 never = 1;
  bool returned = platform.RunOnBootProcessor([] { SpinUntilZero(&never); }, std::chrono::milliseconds(300));
  EXPECT_FALSE(returned);
  EXPECT_NE(platform.Diagnosis().find("no processor made progress"), std::string::npos) << platform.Diagnosis();
  EXPECT_NE(platform.Diagnosis().find("APIC ID 0x0 (boot processor)"), std::string::npos);
}

TEST(Stress, WakeNumberDispatchAndSwitchOverAndOver) {
  // The same protocol again and again, with the BSP and the target moving
  // around, the timing seed changing, and INIT landing at once or after its
  // target settled, to shake out races between the BSP and the APs.
  for (uint32_t round = 0; round < 48; ++round) {
    // Dividing by 2 gives each pair of rounds the same machine and target; within a pair the seed,
    // the INIT timing and the wait-each choice differ. The count runs from 3 to 8.
    const uint32_t count = 3 + (round / 2) % 6;
    std::vector<uint32_t> ids;
    // Gives 0, 4, 6, 10, 12 and so on: uneven gaps but ascending, so ids[n] is the APIC ID of
    // number n.
    for (uint32_t i = 0; i < count; ++i) ids.push_back(i * 3 + (i & 1));
    const uint32_t bspNumber = (round / 2 * 5) % count;
    // Rounds 2 and 3 have 4 processors and move the role from number 1 to number 0. In rounds 4
    // and 5, with 5 processors, both formulas give 0, so a switch to the BSP itself is covered as
    // well.
    const uint32_t target = (round / 2 * 7 + 1) % count;
    const std::string timing = R"("timing": {"seed": )" + std::to_string(round + 1) + R"(, "initSettle": )" +
                               (round % 2 ? "false" : "true") + R"(, "jitter": {"perTenThousand": 100, "maxSleepUs": 5}})";
    SCOPED_TRACE(timing);
    ResetCounters();
    WithNumberedProcessors(MachineWithApicIds(ids, ids[bspNumber], timing), [&](MpRun& run) {
      ASSERT_EQ(run.context->CpuCount, count);
      ASSERT_EQ(run.context->BspIndex, bspNumber);
      MpRunOnAllCpus(run.context, kTrue, kFalse, kTrue, CountRun, 0);
      MpSwitchBsp(run.services, run.stall, run.context, target);
      ASSERT_EQ(run.context->BspIndex, target);
      ASSERT_EQ(sim::Platform::Current().described.apicId, ids[target]);
      MpRunOnAllCpus(run.context, kTrue, round % 2 ? kTrue : kFalse, kTrue, CountRun, 0);
      // One run before the switch and one after it. A processor lost in the switch would stay at
      // 1.
      for (uint32_t n = 0; n < count; ++n) ASSERT_EQ(gCounters[n].load(), 2u) << "round " << round << " processor " << n;
      MpParkAllAps(run.context, kTrue);
      for (uint32_t n = 0; n < count; ++n) {
        // The target is the BSP by now, and parking the APs leaves it running.
        if (n == target) continue;
        ASSERT_EQ(CpuEntry(run.context, n)->Parked, 1);
      }
      EXPECT_TRUE(run.platform.Faults().empty()) << "round " << round;
      EXPECT_TRUE(run.platform.Msrs().Faults().empty()) << "round " << round;
    });
  }
}
