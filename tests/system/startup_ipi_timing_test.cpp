// The local APIC's start-up timing, driven by hand from the BSP: which
// start-up IPIs an INIT's recovery, a missed first start-up IPI and a busy
// sender lose, when a woken processor begins, and what an INIT resets.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "arch/access.h"
#include "lib/register_access.h"
#include "sim/platform/module_image.h"
#include "tests/support/mp_fixture.h"
#include "tests/support/sim_fixture.h"

using testing_support::Machine;

namespace {

constexpr uint32_t kIcrLow = 0xFEE00300, kIcrHigh = 0xFEE00310;
constexpr uint32_t kInit = 0x4500, kStartup = 0x4600 | 0x10;  // vector 0x10: code at 0x10000

// Two processors, BSP APIC ID 0 and AP 1, with fixed durations: IPIs take
// 50 us, an INIT's recovery 5000 us, and an accepted processor never gets
// to begin within a test.
sim::MachineDescription TwoProcessors(uint32_t missPercent, uint64_t startupLatencyUs = 1000000) {
  return Machine(R"("topology": {"packages": 1, "coresPerPackage": 2}, "timing": {"ipiLatencyUs": 50,
      "initRecoveryUs": 5000, "startupLatencyUs": )" +
                 std::to_string(startupLatencyUs) + R"(, "firstStartupMissPercent": )" + std::to_string(missPercent) +
                 "}");
}

void Send(uint32_t command, uint32_t apicId) {
  MmioWrite32(kIcrHigh, apicId << 24);
  MmioWrite32(kIcrLow, command);
}

// The start-up IPIs in order, by the first word of their fate.
std::string StartupFates(sim::Platform& platform) {
  std::string out;
  for (const sim::IpiRecord& r : platform.Ipis()) {
    if (!r.startup) continue;
    out += (out.empty() ? "" : " ") + r.fate.substr(0, r.fate.find(':'));
  }
  return out;
}

struct StartupCase {
  const char* name;
  uint32_t missPercent;
  const char* steps;  // "I": INIT to the AP, "S": start-up IPI, a number: a stall of that many us
  const char* fates;
  sim::RunState apState;
};
void PrintTo(const StartupCase& c, std::ostream* out) { *out << c.name; }

}  // namespace

class StartupIpi : public ::testing::TestWithParam<StartupCase> {};

TEST_P(StartupIpi, IsLostOrAcceptedAsTheTimingSays) {
  const StartupCase& c = GetParam();
  testing_support::RunOnBootProcessor(TwoProcessors(c.missPercent), [&](sim::Platform& platform) {
    std::istringstream steps(c.steps);
    for (std::string step; steps >> step;) {
      if (step == "I") {
        Send(kInit, 1);
      } else if (step == "S") {
        Send(kStartup, 1);
      } else {
        platform.Stall(static_cast<uint32_t>(std::stoul(step)));
      }
    }
    platform.Stall(100);  // the last IPI arrives
    EXPECT_EQ(StartupFates(platform), c.fates);
    EXPECT_EQ(platform.Processors()[1]->state.load(), c.apState);
  });
}

// The INIT is sent at 0 and lands at 50: the recovery ends at 5050.
INSTANTIATE_TEST_SUITE_P(
    InitThenStartup, StartupIpi,
    ::testing::Values(
        StartupCase{"DuringTheRecoveryIsLost", 0, "I 4900 S", "lost", sim::RunState::WaitForSipi},
        StartupCase{"AfterTheRecoveryWakes", 0, "I 5000 S", "accepted", sim::RunState::Running},
        StartupCase{"AnInitInWaitForSipiStartsTheRecoveryAgain", 0, "I 5100 I 4900 S", "lost",
                    sim::RunState::WaitForSipi},
        StartupCase{"TheSecondWakesAProcessorThatMissesTheFirst", 100, "I 5000 S 200 S", "lost accepted",
                    sim::RunState::Running},
        StartupCase{"ASecondWhileTheFirstIsStillBeingDeliveredIsLost", 100, "I 5000 S 40 S", "lost lost",
                    sim::RunState::WaitForSipi},
        StartupCase{"AnotherAfterTheProcessorWokeIsIgnored", 0, "I 5000 S 200 S", "accepted ignored",
                    sim::RunState::Running},
        StartupCase{"AnInitAfterTheStartupPutsItBackInWaitForSipi", 0, "I 5000 S 200 I", "accepted",
                    sim::RunState::WaitForSipi}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StartupIpi, TheWokenProcessorBeginsAtTheVectorOnlyAfterItsStartupLatency) {
  sim::ReloadModuleImage();
  sim::CmosRam cmos;
  sim::Platform platform(TwoProcessors(0, 3000), 0, cmos);
  sim::SimProcessor& ap = *platform.Processors()[1];
  platform.RunOnBootProcessor(
      [&] {
        Send(kInit, 1);
        platform.Stall(5000);
        Send(kStartup, 1);  // lands at 5050: begins at 8050
        platform.Stall(3049);
        EXPECT_EQ(ap.operations.load(), 0u) << "began before its start-up latency was over";
        EXPECT_FALSE(platform.Stopped());
        // Nothing the module put at 0x10000: the interpreter stops the boot
        // on the first bytes, which shows the processor began there.
        platform.Stall(1);
      },
      std::chrono::milliseconds(5000));
  EXPECT_TRUE(platform.Stopped());
  EXPECT_NE(platform.Diagnosis().find("APIC ID 0x1 in its start-up code"), std::string::npos) << platform.Diagnosis();
}

TEST(StartupIpi, AWakeUpStuckOnAMissedStartupIpiIsDiagnosedWithIt) {
  sim::ReloadModuleImage();
  sim::CmosRam cmos;
  sim::Platform platform(TwoProcessors(100), 0, cmos);
  static UINT32 neverArrives = 1;
  const bool returned = platform.RunOnBootProcessor(
      [&] {
        Send(kInit, 1);
        platform.Stall(5000);
        Send(kStartup, 1);  // one start-up IPI only
        platform.Stall(100);
        SpinUntilZero(&neverArrives);
      },
      std::chrono::milliseconds(300));
  EXPECT_FALSE(returned);
  const std::string diagnosis = platform.Diagnosis();
  EXPECT_NE(diagnosis.find("no processor made progress"), std::string::npos) << diagnosis;
  EXPECT_NE(diagnosis.find("start-up IPI from APIC ID 0x0 at 5000 us to APIC ID 0x1: lost: the processor misses the "
                           "first start-up IPI"),
            std::string::npos)
      << diagnosis;
}

TEST(StartupIpi, TheSendersApicShowsTheDeliveryPendingUntilTheIpiArrives) {
  testing_support::RunOnBootProcessor(TwoProcessors(0), [&](sim::Platform& platform) {
    Send(kInit, 1);
    EXPECT_NE(MmioRead32(kIcrLow) & 0x1000, 0u);
    platform.Stall(49);
    EXPECT_NE(MmioRead32(kIcrLow) & 0x1000, 0u);
    platform.Stall(1);
    EXPECT_EQ(MmioRead32(kIcrLow) & 0x1000, 0u);
  });
}

// Virtual time stands still without a stall, but the sender's own progress
// ends its APIC's delivery, as real time would: polling the delivery status
// sees it go idle, and the IPI sent next neither is lost at the sender nor
// overtakes the one before it.
TEST(StartupIpi, TheSendersApicIsIdleOnceTheSenderHasGoneOnLongEnoughWithoutAStall) {
  testing_support::RunOnBootProcessor(TwoProcessors(0), [&](sim::Platform& platform) {
    Send(kInit, 1);
    uint64_t reads = 1;
    while ((MmioRead32(kIcrLow) & 0x1000) != 0) ASSERT_LT(++reads, 1000u) << "the delivery never ended";
    EXPECT_GT(reads, 1u) << "a delivery that is over at once";
    EXPECT_LE(reads, sim::LocalApic::kDeliveryOperations);
    EXPECT_EQ(platform.VirtualTimeUs(), 0u);
    Send(kStartup, 1);
    platform.Stall(100);
    const std::vector<sim::IpiRecord> ipis = platform.Ipis();
    ASSERT_EQ(ipis.size(), 2u);
    EXPECT_FALSE(ipis[0].startup);
    EXPECT_EQ(ipis[0].fate, "accepted");
    EXPECT_TRUE(ipis[1].startup);
    EXPECT_EQ(ipis[1].fate.rfind("lost: still in the reset of the INIT", 0), 0u) << ipis[1].fate;
    EXPECT_GE(ipis[1].arrivedUs, ipis[0].arrivedUs);
  });
}

// An SMI right after a start-up IPI is lost at the busy sender; one sent
// after the sender went on long enough leaves, with no stall between.
TEST(StartupIpi, AnSmiRightAfterAStartupIpiIsLostAndOneAfterTheSenderWentOnIsNot) {
  testing_support::RunOnBootProcessor(TwoProcessors(0), [&](sim::Platform& platform) {
    Send(kInit, 1);
    platform.Stall(5100);
    Send(kStartup, 1);
    Send(0x4200, 1);
    for (uint64_t n = 0; n < sim::LocalApic::kDeliveryOperations; ++n) MmioRead32(0xFEE00020);
    Send(0x4200, 1);
    const std::vector<sim::SmiRecord> smis = platform.Smm().Smis();
    ASSERT_EQ(smis.size(), 2u);
    EXPECT_EQ(smis[0].fate.rfind("lost: the sender's APIC was still delivering", 0), 0u) << smis[0].fate;
    EXPECT_EQ(smis[1].fate.rfind("lost", 0), std::string::npos) << smis[1].fate;
  });
}

TEST(Init, ResetsTheLocalApicButItsIdAndTheControlStateButKeepsTheApicBase) {
  sim::MachineDescription machine = TwoProcessors(0);
  machine.processors[1].x2apicAtReset = true;
  testing_support::RunOnBootProcessor(machine, [&](sim::Platform& platform) {
    sim::SimProcessor& ap = *platform.Processors()[1];
    const uint64_t apicBase = platform.Msrs().Peek(1, 0x1B).value();
    ASSERT_NE(apicBase & 0x400, 0u) << "the AP's own x2APIC-at-reset field";
    EXPECT_EQ(platform.Msrs().Peek(0, 0x1B).value() & 0x400, 0u) << "the BSP keeps the machine's xAPIC mode";
    // What the AP's firmware could have left behind.
    ap.lapic[0x20 / 4] = 0x07000000;
    ap.lapic[0xF0 / 4] = 0x1FF;
    ap.lapic[0x350 / 4] = 0x700;
    ap.lapic[0x80 / 4] = 0x20;
    ap.cr4 = 0x600;
    ap.interruptFlag = true;
    ap.idtr = {0x97, 0, 0x00, 0x10, 0, 0};
    Send(kInit, 1);
    platform.Stall(100);
    EXPECT_EQ(ap.lapic[0x20 / 4], 0x07000000u);
    EXPECT_EQ(ap.lapic[0xF0 / 4], 0xFFu);
    EXPECT_EQ(ap.lapic[0x350 / 4], 0x10000u);
    EXPECT_EQ(ap.lapic[0x80 / 4], 0u);
    EXPECT_EQ(ap.cr4, 0u);
    EXPECT_FALSE(ap.interruptFlag);
    EXPECT_EQ(ap.idtr, (std::array<uint8_t, 6>{0xFF, 0xFF, 0, 0, 0, 0}));
    EXPECT_EQ(platform.Msrs().Peek(1, 0x1B).value(), apicBase);
  });
}
