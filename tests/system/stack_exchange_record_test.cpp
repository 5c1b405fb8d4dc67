// What the platform records at each stack exchange of a BSP switch: both
// processors' interrupt flags, the master interrupt controller's mask and
// the global SMI enable, at that moment.
#include <gtest/gtest.h>

#include "arch/access.h"
#include "mp/mp_services.h"
#include "tests/support/mp_fixture.h"
#include "tests/support/sim_fixture.h"

using testing_support::Machine;
using testing_support::MpRun;
using testing_support::WithNumberedProcessors;

namespace {

void InterruptsOn(UINT32, UINT32) { EnableInterrupts(); }
void InterruptsOff(UINT32, UINT32) { DisableInterrupts(); }

}  // namespace

TEST(StackExchangeRecord, HoldsBothSidesInterruptFlagsAndThePlatformsInterruptSourcesOfThatMoment) {
  auto machine = Machine(R"("topology": {"apicIds": [0, 1, 2, 3], "threadsPerCore": 1, "coresPerPackage": 255, "bspApicId": 1})");
  WithNumberedProcessors(machine, [](MpRun& run) {
    MP_SERVICES_CONTEXT* mp = run.context;
    ASSERT_TRUE(run.platform.StackExchanges().empty());
    // Exchanged straight, nothing masked: BSP 1 with interrupts on, target 2 with them off.
    MpRunOnCpu(mp, 2, kTrue, InterruptsOff, 0);
    EnableInterrupts();
    IoWrite8(0x21, 0x5A);
    IoWrite32(0x430, 1);
    run.platform.Stall(123);
    const uint64_t firstTime = run.platform.VirtualTimeUs();
    MpExchangeBspRole(mp, 2);
    ASSERT_EQ(sim::Platform::Current().described.apicId, 2u);
    // And on to 3, everything masked on this side, the target's interrupts on.
    MpRunOnCpu(mp, 3, kTrue, InterruptsOn, 0);
    IoWrite8(0x21, 0xFF);
    IoWrite32(0x430, 0);
    run.platform.Stall(77);
    MpExchangeBspRole(mp, 3);
    ASSERT_EQ(sim::Platform::Current().described.apicId, 3u);

    const auto records = run.platform.StackExchanges();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].virtualTimeUs, firstTime);
    EXPECT_EQ(records[0].givingUp.apicId, 1u);
    EXPECT_TRUE(records[0].givingUp.interruptFlag);
    EXPECT_EQ(records[0].takingOver.apicId, 2u);
    EXPECT_FALSE(records[0].takingOver.interruptFlag);
    EXPECT_EQ(records[0].picMask, 0x5A);
    EXPECT_TRUE(records[0].globalSmiEnable);

    EXPECT_EQ(records[1].virtualTimeUs, firstTime + 77);
    EXPECT_EQ(records[1].givingUp.apicId, 2u);
    EXPECT_FALSE(records[1].givingUp.interruptFlag);
    EXPECT_EQ(records[1].takingOver.apicId, 3u);
    EXPECT_TRUE(records[1].takingOver.interruptFlag);
    EXPECT_EQ(records[1].picMask, 0xFF);
    EXPECT_FALSE(records[1].globalSmiEnable);

    EXPECT_TRUE(run.platform.Faults().empty());
    EXPECT_TRUE(run.platform.Msrs().Faults().empty());
  });
}
