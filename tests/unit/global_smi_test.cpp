// The chipset's global SMI enable at port 0x430: the one-entry cache of
// GetGlobalSmiEnable and the bits Disable/Enable leave.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "lib/global_smi.h"
#include "tests/support/sim_fixture.h"

namespace {

// Runs each test body on the boot processor of a simulated machine and compares what the SMI
// functions answer with the value behind the port. SetSmiControl plants a port value directly, the
// library functions then read or change it, and SmiControl shows the result. The remembered answer
// lasts for one boot, so the order of calls inside a body matters, while separate bodies start
// afresh.
void OnBootProcessor(const std::function<void(sim::Platform&)>& body) {
  testing_support::RunOnBootProcessor(testing_support::OneProcessorMachine(), body);
}

}  // namespace

// A remembered 1 outlives the disable, so the answer tells whether SMIs were on earlier, not
// whether they are on now.
TEST(GetGlobalSmiEnable, RemembersThatSmisWereEnabledAfterDisableGlobalSmi) {
  OnBootProcessor([](sim::Platform& platform) {
    platform.Ports().SetSmiControl(0x00000001);
    EXPECT_EQ(GetGlobalSmiEnable(), 1);
    DisableGlobalSmi();
    ASSERT_EQ(platform.Ports().SmiControl() & 1, 0u);
    EXPECT_EQ(GetGlobalSmiEnable(), 1) << "the earlier call saw SMIs enabled";
    EXPECT_EQ(GetGlobalSmiEnable(), 1) << "and asking again does not forget it";
    EnableGlobalSmi();
    EXPECT_EQ(GetGlobalSmiEnable(), 1);
  });
}

TEST(GetGlobalSmiEnable, WithNothingRememberedADisabledBitAnswersZero) {
  OnBootProcessor([](sim::Platform& platform) {
    platform.Ports().SetSmiControl(0x00000000);
    EXPECT_EQ(GetGlobalSmiEnable(), 0);
    // The 0 is remembered too, and a later enabled bit replaces it.
    EXPECT_EQ(GetGlobalSmiEnable(), 0);
    // Planting a 1 after two answers of 0 shows that a remembered 0 does not stop the port from
    // being read again, whereas the 1 then sticks through the disable below.
    platform.Ports().SetSmiControl(0x00000001);
    EXPECT_EQ(GetGlobalSmiEnable(), 1);
    DisableGlobalSmi();
    EXPECT_EQ(GetGlobalSmiEnable(), 1);
  });
}

TEST(GetGlobalSmiEnable, OnlyBitZeroOfThePortCounts) {
  OnBootProcessor([](sim::Platform& platform) {
    // Every bit but bit 0 is set, so testing the whole value for non-zero would wrongly answer 1.
    // This value must come first: once a 1 is remembered, a later 0 in the port would not show.
    platform.Ports().SetSmiControl(0xFFFFFFFE);
    EXPECT_EQ(GetGlobalSmiEnable(), 0);
    platform.Ports().SetSmiControl(0x00000003);
    EXPECT_EQ(GetGlobalSmiEnable(), 1);
  });
}

TEST(GetGlobalSmiEnable, EveryBootStartsWithAnEmptyCache) {
  // The cache lives in the image's writable data: a fresh image remembers
  // nothing of an earlier boot.
  OnBootProcessor([](sim::Platform& platform) {
    platform.Ports().SetSmiControl(1);
    EXPECT_EQ(GetGlobalSmiEnable(), 1);
  });
  OnBootProcessor([](sim::Platform& platform) {
    platform.Ports().SetSmiControl(0);
    EXPECT_EQ(GetGlobalSmiEnable(), 0);
  });
}

TEST(GlobalSmiControl, DisableClearsBits1And0AndEnableClearsBit1AndSetsBit0) {
  struct Case {
    uint32_t before, afterDisable, afterEnable;
  };
  // The last row holds only bit 13, which both calls must carry through unchanged.
  const Case cases[] = {
      {0xFFFFFFFF, 0xFFFFFFFC, 0xFFFFFFFD},
      {0x00000003, 0x00000000, 0x00000001},
      {0x00000002, 0x00000000, 0x00000001},
      {0x00000001, 0x00000000, 0x00000001},
      {0x00002000, 0x00002000, 0x00002001},
  };
  OnBootProcessor([&](sim::Platform& platform) {
    for (const Case& c : cases) {
      platform.Ports().SetSmiControl(c.before);
      DisableGlobalSmi();
      EXPECT_EQ(platform.Ports().SmiControl(), c.afterDisable) << std::hex << "disable from 0x" << c.before;
      // The start value is planted again so that the enable is judged from it and not from what
      // the disable left.
      platform.Ports().SetSmiControl(c.before);
      EnableGlobalSmi();
      EXPECT_EQ(platform.Ports().SmiControl(), c.afterEnable) << std::hex << "enable from 0x" << c.before;
    }
    // Disabling gives 0xFFFFFFFC and enabling then sets only bit 0, so bit 1 stays clear: the pair
    // does not restore the value it began with.
    platform.Ports().SetSmiControl(0xFFFFFFFF);
    DisableGlobalSmi();
    EnableGlobalSmi();
    EXPECT_EQ(platform.Ports().SmiControl(), 0xFFFFFFFDu) << "enable after disable";
  });
}
