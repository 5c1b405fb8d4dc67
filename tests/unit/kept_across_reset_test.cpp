// What a platform reset keeps of the processors' registers: MSR 0x194 whole,
// one per package, and the flex ratio put in force where its enable was set.
#include <gtest/gtest.h>

#include <vector>

#include "sim/platform/kept_across_reset.h"
#include "tests/support/sim_fixture.h"

namespace {

struct KeptCase {
  const char* name;
  uint64_t flexAtReset;
  // MSR 0xCE bits 15:8 in the next boot (0x22: the part's own).
  uint64_t maximumAfter;
};

TEST(KeptAcrossReset, TheFlexRatioTakesEffectOnlyWhereEnabledAndLowering) {
  const KeptCase cases[] = {
      {"enabled, lower: in force", 0x11E00, 0x1E},
      {"enabled, the part's own maximum", 0x12200, 0x22},
      {"written but not enabled: the part's own", 0x01E00, 0x22},
      {"enabled above the maximum: the part does not raise it", 0x12800, 0x22},
      {"enabled with ratio 0: the part's own", 0x10000, 0x22},
  };
  const sim::MachineDescription machine = testing_support::OneProcessorMachine("0x206a7");
  for (const KeptCase& c : cases) {
    SCOPED_TRACE(c.name);
    sim::MsrFile before(machine);
    before.Poke(0, 0x194, c.flexAtReset);
    const std::vector<sim::KeptRegister> kept = sim::KeptAcrossReset(before, machine);
    sim::MsrFile after(machine);
    sim::RestoreKept(after, machine, kept);
    EXPECT_EQ(after.Peek(0, 0x194), c.flexAtReset);
    EXPECT_EQ((after.Peek(0, 0xCE).value() >> 8) & 0xFF, c.maximumAfter);
    // The rest of the platform information stays the part's.
    EXPECT_EQ(after.Peek(0, 0xCE).value() & ~0xFF00ull, machine.msrs.at(0xCE).value & ~0xFF00ull);
    EXPECT_TRUE(after.WrittenBy(0).empty()) << "a kept value is no write of the module's";
  }
}

// Each package keeps its own copy; a machine's reset value of the platform
// information, not a ratio a reset before put in force, is the part's own.
TEST(KeptAcrossReset, EachPackageKeepsItsOwn) {
  const sim::MachineDescription machine =
      testing_support::OneProcessorMachine("0x206d7", R"("topology": {"packages": 2, "coresPerPackage": 2})");
  sim::MsrFile before(machine);
  before.Poke(0, 0x194, 0x11400);
  before.Poke(0, 0xCE, 0x1400);  // in force since an earlier reset
  before.Poke(2, 0x194, 0x01800);
  sim::MsrFile after(machine);
  sim::RestoreKept(after, machine, sim::KeptAcrossReset(before, machine));
  for (uint32_t cpu : {0u, 1u}) {
    EXPECT_EQ(after.Peek(cpu, 0x194), 0x11400u);
    EXPECT_EQ((after.Peek(cpu, 0xCE).value() >> 8) & 0xFF, 0x14u);
  }
  for (uint32_t cpu : {2u, 3u}) {
    EXPECT_EQ(after.Peek(cpu, 0x194), 0x01800u);
    EXPECT_EQ(after.Peek(cpu, 0xCE), machine.msrs.at(0xCE).value);
  }
}

}  // namespace
