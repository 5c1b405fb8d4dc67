// The rules of the MP protocol that keep the BSP and the APs in step:
// parked processors are counted exactly and skipped, the BSP is never
// parked, a dispatch waits for its target, and a BSP switch hands the new
// BSP what later modules need of the BSP's state.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

#include "arch/access.h"
#include "lib/register_access.h"
#include "mp/mp_services.h"
#include "tests/support/mp_fixture.h"

using testing_support::Machine;
using testing_support::MpRun;
using testing_support::ProcessorWithApicId;
using testing_support::WithNumberedProcessors;

namespace {

sim::MachineDescription FourProcessors(uint32_t bspApicId, const std::string& extra = "") {
  return Machine(R"("topology": {"apicIds": [0, 1, 2, 3], "threadsPerCore": 1, "coresPerPackage": 4, "bspApicId": )" +
                 std::to_string(bspApicId) + "}" + (extra.empty() ? "" : ", " + extra));
}

// Timing under which an INIT lands at its delivery time wherever its target
// is, with host jitter: the interleavings a fixed schedule would hide.
std::string RacyTiming(uint32_t seed) {
  return R"("timing": {"seed": )" + std::to_string(seed) +
         R"(, "initSettle": false, "jitter": {"perTenThousand": 300, "maxSleepUs": 50}})";
}

std::atomic<uint32_t> gRuns[8];
void ResetRuns() {
  for (auto& r : gRuns) r = 0;
}
void CountRun(UINT32 cpuNumber, UINT32) { gRuns[cpuNumber].fetch_add(1); }

// The order in which procedures finished, and with which argument.
std::atomic<uint32_t> gFinished[4];
std::atomic<uint32_t> gFinishedCount{0};
void SlowThenRecord(UINT32, UINT32 argument) {
  for (int i = 0; i < 20; ++i) CpuPause();
  gFinished[gFinishedCount.fetch_add(1) & 3] = argument;
}
void Record(UINT32, UINT32 argument) { gFinished[gFinishedCount.fetch_add(1) & 3] = argument; }

}  // namespace

TEST(Parking, AWaitedParkReturnsWithTheApCountedAndAReWakeCountsItBackDown) {
  WithNumberedProcessors(FourProcessors(0), [](MpRun& run) {
    MpParkCpu(run.context, 2, kTrue);
    EXPECT_EQ(AtomicLoad32(&run.context->ParkedCount), 1u);
    EXPECT_EQ(CpuEntry(run.context, 2)->ParkCounted, 1);
    MpRewakeCpu(run.services, run.stall, run.context, 2);
    EXPECT_EQ(AtomicLoad32(&run.context->ParkedCount), 0u);
    EXPECT_EQ(CpuEntry(run.context, 2)->Parked, 0);
    EXPECT_EQ(CpuEntry(run.context, 2)->ParkCounted, 0);
    MpParkAllAps(run.context, kTrue);
    EXPECT_EQ(AtomicLoad32(&run.context->ParkedCount), 3u);
  });
}

TEST(Parking, AReWakeRightAfterAnUnwaitedParkNeverMakesTheCountWrap) {
  // The INIT may land before the AP has counted itself parked: the count
  // must come back to 0, not wrap, and the next dispatch must return.
  for (uint32_t seed = 1; seed <= 12; ++seed) {
    ResetRuns();
    SCOPED_TRACE("seed " + std::to_string(seed));
    WithNumberedProcessors(FourProcessors(1, RacyTiming(seed)), [](MpRun& run) {
      MpParkCpu(run.context, 3, kFalse);
      MpRewakeCpu(run.services, run.stall, run.context, 3);
      EXPECT_EQ(AtomicLoad32(&run.context->ParkedCount), 0u);
      MpRunOnAllCpus(run.context, kTrue, kFalse, kTrue, CountRun, 0);
      for (uint32_t n = 0; n < 4; ++n) EXPECT_EQ(gRuns[n].load(), 1u) << "processor " << n;
    });
  }
}

TEST(Parking, RunOnAllCpusSkipsParkedProcessorsAndStillReturns) {
  ResetRuns();
  WithNumberedProcessors(FourProcessors(0), [](MpRun& run) {
    MpParkCpu(run.context, 1, kTrue);
    MpRunOnAllCpus(run.context, kTrue, kFalse, kTrue, CountRun, 0);
    MpRunOnAllCpus(run.context, kTrue, kTrue, kTrue, CountRun, 0);
    EXPECT_EQ(gRuns[0].load(), 2u);
    EXPECT_EQ(gRuns[1].load(), 0u);
    EXPECT_EQ(gRuns[2].load(), 2u);
    EXPECT_EQ(gRuns[3].load(), 2u);
    EXPECT_EQ(run.context->BusyCount, 0u);
  });
}

TEST(Parking, TheBspIsNeverParked) {
  ResetRuns();
  WithNumberedProcessors(FourProcessors(2), [](MpRun& run) {
    MpParkCpu(run.context, 2, kTrue);
    EXPECT_EQ(CpuEntry(run.context, 2)->Parked, 0);
    EXPECT_EQ(AtomicLoad32(&run.context->ParkedCount), 0u);
    EXPECT_EQ(MpRunOnCpu(run.context, 2, kTrue, CountRun, 0), kTrue);
    MpRunOnAllCpus(run.context, kTrue, kFalse, kTrue, CountRun, 0);
    EXPECT_EQ(gRuns[2].load(), 2u);
    for (uint32_t n : {0u, 1u, 3u}) EXPECT_EQ(gRuns[n].load(), 1u) << "processor " << n;
  });
}

TEST(Parking, ABspSwitchToAParkedProcessorIsRefused) {
  WithNumberedProcessors(FourProcessors(0), [](MpRun& run) {
    MpParkCpu(run.context, 2, kTrue);
    MpExchangeBspRole(run.context, 2);
    EXPECT_EQ(run.context->BspIndex, 0u);
    EXPECT_EQ(sim::Platform::Current().described.apicId, 0u);
    EXPECT_EQ(CpuEntry(run.context, 2)->Procedure, 0u);
    EXPECT_EQ(run.context->BusyCount, 0u);
  });
}

TEST(Dispatch, RunOnCpuWaitsUntilTheTargetIsIdleBeforeHandingItMore) {
  WithNumberedProcessors(FourProcessors(0), [](MpRun& run) {
    gFinishedCount = 0;
    EXPECT_EQ(MpRunOnCpu(run.context, 3, kFalse, SlowThenRecord, 1), kTrue);
    EXPECT_EQ(MpRunOnCpu(run.context, 3, kTrue, Record, 2), kTrue);
    SpinUntilZero(&run.context->BusyCount);
    ASSERT_EQ(gFinishedCount.load(), 2u);
    EXPECT_EQ(gFinished[0].load(), 1u);
    EXPECT_EQ(gFinished[1].load(), 2u);
  });
}

TEST(ApState, EveryApRunsWithTheModulesX87ControlWordAfterWakeUpAndReWake) {
  WithNumberedProcessors(FourProcessors(0), [](MpRun& run) {
    for (uint32_t id = 1; id < 4; ++id)
      EXPECT_EQ(ProcessorWithApicId(run.platform, id).x87ControlWord, 0x027F) << "APIC ID " << id;
    sim::SimProcessor& rewoken = ProcessorWithApicId(run.platform, 2);
    rewoken.x87ControlWord = 0x037F;  // what FNINIT in the start-up stub leaves
    MpParkCpu(run.context, 2, kTrue);
    MpRewakeCpu(run.services, run.stall, run.context, 2);
    EXPECT_EQ(rewoken.x87ControlWord, 0x027F);
  });
}

TEST(BspSwitchState, TheNewBspFindsThePeiServicesThroughTheIdtAndKeepsTheGdt) {
  WithNumberedProcessors(FourProcessors(0), [](MpRun& run) {
    // The foundation keeps the PEI Services pointer in the 4 bytes below the
    // IDT base, as on IA-32.
    UINT8 idtr[6];
    ReadIdtr(idtr);
    UINT32 base;
    std::memcpy(&base, idtr + 2, 4);
    ASSERT_EQ(*U32ToPointer<const UINT32>(base - 4), PointerToU32(run.services));
    UINT8 gdtrBefore[6];
    ReadGdtr(gdtrBefore);

    MpSwitchBsp(run.services, run.stall, run.context, 3);
    ASSERT_EQ(sim::Platform::Current().described.apicId, 3u);

    UINT8 idtrNow[6];
    UINT8 gdtrNow[6];
    ReadIdtr(idtrNow);
    ReadGdtr(gdtrNow);
    EXPECT_EQ(std::memcmp(idtrNow, idtr, 6), 0);
    EXPECT_EQ(std::memcmp(gdtrNow, gdtrBefore, 6), 0);
    UINT32 baseNow;
    std::memcpy(&baseNow, idtrNow + 2, 4);
    EXPECT_EQ(*U32ToPointer<const UINT32>(baseNow - 4), PointerToU32(run.services));
  });
}

TEST(BspSwitchState, InterruptsTheControllerAndSmisAreMaskedWhileTheStacksChangeHands) {
  for (uint32_t seed = 1; seed <= 4; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    WithNumberedProcessors(FourProcessors(1, RacyTiming(seed)), [](MpRun& run) {
      IoWrite8(0x21, 0x5A);
      EnableInterrupts();
      IoWrite32(0x430, 1);
      MpSwitchBsp(run.services, run.stall, run.context, 3);
      ASSERT_EQ(sim::Platform::Current().described.apicId, 3u);
      const auto exchanges = run.platform.StackExchanges();
      ASSERT_EQ(exchanges.size(), 1u);
      const sim::StackExchangeRecord& x = exchanges[0];
      EXPECT_EQ(x.givingUp.apicId, 1u);
      EXPECT_EQ(x.takingOver.apicId, 3u);
      EXPECT_FALSE(x.givingUp.interruptFlag);
      EXPECT_EQ(x.picMask, 0xFF);
      EXPECT_FALSE(x.globalSmiEnable);
      // And all three as they were once the switch is over.
      EXPECT_EQ(IoRead8(0x21), 0x5A);
      EXPECT_NE(GetInterruptState(), 0);
      EXPECT_EQ(IoRead32(0x430) & 1, 1u);
    });
  }
}
