// The state the platform starts its processors in: the boot processor's IDT
// with the services pointer below it, the application processors' reset
// IDTR, and which local APICs start in x2APIC mode.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tests/support/mp_fixture.h"
#include "tests/support/sim_fixture.h"

using testing_support::Machine;

TEST(ResetState, TheBootProcessorsIdtHasTheServicesPointerTheEntryGetsJustBelowIt) {
  auto machine = Machine(R"("topology": {"packages": 1, "coresPerPackage": 2})");
  testing_support::RunOnBootProcessor(machine, [](sim::Platform& platform) {
    const auto& idtr = sim::Platform::Current().idtr;
    uint16_t limit = 0;
    uint32_t base = 0;
    std::memcpy(&limit, idtr.data(), 2);
    std::memcpy(&base, idtr.data() + 2, 4);
    EXPECT_EQ(limit, 8 * sim::PeiFoundation::kIdtEntries - 1);
    EXPECT_EQ(base % 8, 0u);
    uint32_t below = 0;
    std::memcpy(&below, U32ToPointer<uint8_t>(base) - 4, 4);
    EXPECT_EQ(below, PointerToU32(platform.Pei().ServicesPointer()));
    // A real table: every gate there, none present.
    std::vector<uint8_t> gates(U32ToPointer<uint8_t>(base), U32ToPointer<uint8_t>(base) + limit + 1);
    EXPECT_EQ(gates, std::vector<uint8_t>(limit + 1, 0));
    // The other processor is as a reset leaves it.
    EXPECT_EQ(platform.Processors()[1]->idtr, (std::array<uint8_t, 6>{0xFF, 0xFF, 0, 0, 0, 0}));
  });
}

struct X2ApicAtResetCase {
  bool machineWide;
  std::vector<std::optional<bool>> perProcessor;
  std::vector<bool> x2apic;
};

TEST(ResetState, ALocalApicStartsInX2ApicModeWhenTheMachineOrItsOwnDescriptionSaysSo) {
  const X2ApicAtResetCase cases[] = {
      {false, {std::nullopt, std::nullopt, std::nullopt}, {false, false, false}},
      {false, {std::nullopt, true, false}, {false, true, false}},
      {true, {std::nullopt, false, std::nullopt}, {true, true, true}},
  };
  for (const auto& c : cases) {
    auto machine = Machine(R"("topology": {"packages": 1, "coresPerPackage": 3})");
    machine.x2apicAtReset = c.machineWide;
    for (size_t i = 0; i < 3; ++i) machine.processors[i].x2apicAtReset = c.perProcessor[i];
    testing_support::RunOnBootProcessor(machine, [&](sim::Platform& platform) {
      for (uint32_t i = 0; i < 3; ++i)
        EXPECT_EQ((platform.Msrs().Peek(i, 0x1B).value() & 0x400) != 0, c.x2apic[i])
            << "processor " << i << (c.machineWide ? ", machine-wide x2APIC" : "");
    });
  }
}
