// What the simulated processors refuse and keep in the power registers: the
// lock bits after which a write is taken and changes nothing, the
// read-only registers that refuse writes, and the scope the families give
// them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arch/access.h"
#include "sim/machine/family_model.h"
#include "sim/report/report.h"
#include "tests/support/sim_fixture.h"

using testing_support::OneProcessorMachine;
using testing_support::RunOnBootProcessor;

namespace {

struct LockCase {
  const char* name;
  const char* signature;
  std::string extraJson;
  uint32_t msr;
  std::vector<uint64_t> writes;  // in order, none refused
  uint64_t finalValue;
};

TEST(PowerRegisterLocks, ALockedRegisterTakesWritesAndKeepsItsValue) {
  const LockCase cases[] = {
      {"package limit locked by a write", "0x206a7", "", 0x610,
       {0x8000000000000010ull, 0x20, 0x8000000000000030ull}, 0x8000000000000010ull},
      {"package limit locked at reset", "0x206a7", R"("msrs": {"0x610": "0x8000000000001234"})", 0x610, {0x0},
       0x8000000000001234ull},
      {"package limit unlocked takes writes", "0x206a7", "", 0x610, {0x11, 0x7FFFFFFFFFFFFFFFull}, 0x7FFFFFFFFFFFFFFFull},
      {"plane 0 power limit", "0x206a7", "", 0x638, {0x80000123, 0x456, 0}, 0x80000123},
      {"plane 1 power limit", "0x206a7", "", 0x640, {0x80000001, 0}, 0x80000001},
      {"plane 0 current limit: the OR after the lock is lost", "0x206a7", "", 0x601, {0x80000140, 0x800003C0},
       0x80000140},
      {"plane 1 current limit locked at reset", "0x206a7", R"("msrs": {"0x602": "0x80000090"})", 0x602, {0x118}, 0x80000090},
      {"plane current limit unlocked", "0x206a7", "", 0x602, {0x118, 0x90}, 0x90},
      // The C-state lock covers bits 15:0 only: the demotion bits above it
      // still take the write.
      {"C-state configuration on a part without package limits", "0x106a5", "", 0xE2, {0x8403, 0x0, 0x1E008407},
       0x1E008403},
      {"C-state configuration locked at reset", "0x206d7", R"("msrs": {"0xe2": "0x8000"})", 0xE2, {0x1E000403},
       0x1E008000},
      {"C-state configuration: bit 31 is no lock", "0x206a7", "", 0xE2, {0x80000403, 0x1E000400}, 0x1E000400},
  };
  for (const LockCase& c : cases) {
    SCOPED_TRACE(c.name);
    RunOnBootProcessor(OneProcessorMachine(c.signature, c.extraJson), [&](sim::Platform& platform) {
      for (uint64_t value : c.writes) WriteMsr64(c.msr, value);
      EXPECT_TRUE(platform.Msrs().Faults().empty()) << platform.Msrs().Faults()[0].reason;
      EXPECT_EQ(ReadMsr64(c.msr), c.finalValue);
      EXPECT_EQ(platform.MsrWrites().size(), c.writes.size());
      for (const sim::MsrWriteRecord& w : platform.MsrWrites()) EXPECT_FALSE(w.refused);
    });
  }
}

// The lock is the processor's until reset: the next boot starts open again.
TEST(PowerRegisterLocks, TheLockLastsUntilReset) {
  const sim::MachineDescription machine = OneProcessorMachine();
  for (int boot = 0; boot < 2; ++boot) {
    SCOPED_TRACE(boot);
    RunOnBootProcessor(machine, [&](sim::Platform&) {
      WriteMsr64(0x638, 0x80000010);
      WriteMsr64(0x638, 0x20);
      EXPECT_EQ(ReadMsr64(0x638), 0x80000010u);
    });
  }
}

// Units, power information and platform information are read-only: a write
// raises #GP. A machine that gives them values has them from reset.
TEST(PowerRegisterLocks, TheReadOnlyRegistersRefuseWritesAndKeepTheirPreset) {
  RunOnBootProcessor(OneProcessorMachine("0x206a7", R"("msrs": {"0x614": "0x0000020800a00320"})"),
                     [&](sim::Platform& platform) {
                       EXPECT_EQ(ReadMsr64(0x614), 0x0000020800A00320ull);
                       for (uint32_t msr : {0x606u, 0x614u, 0xCEu}) {
                         SCOPED_TRACE(sim::HexString(msr));
                         const uint64_t before = ReadMsr64(msr);
                         const size_t faults = platform.Msrs().Faults().size();
                         WriteMsr64(msr, before ^ 1);
                         ASSERT_EQ(platform.Msrs().Faults().size(), faults + 1);
                         EXPECT_EQ(platform.Msrs().Faults().back().reason, "read-only");
                         EXPECT_EQ(ReadMsr64(msr), before);
                       }
                     });
}

// One copy per package: the lock a thread sets holds for every thread of
// its package and for none of the next package's.
TEST(PowerRegisterLocks, APackageLockHoldsForThatPackageOnly) {
  RunOnBootProcessor(OneProcessorMachine("0x206d7", R"("topology": {"packages": 2, "coresPerPackage": 2})"),
                     [&](sim::Platform& platform) {
                       WriteMsr64(0x610, 0x8000000000000010ull);
                       sim::PowerRegisterLocks locks(platform.Msrs());
                       EXPECT_TRUE(locks.MsrWrite(*platform.Processors()[1], 0x610, 0x20));
                       EXPECT_EQ(platform.Msrs().Peek(1, 0x610), 0x8000000000000010ull);
                       EXPECT_TRUE(locks.MsrWrite(*platform.Processors()[2], 0x610, 0x20));
                       EXPECT_EQ(platform.Msrs().Peek(2, 0x610), 0x20u) << "the second package has its own";
                       EXPECT_TRUE(platform.Msrs().Faults().empty());
                     });
}

TEST(FamilyModels, ThePowerRegistersAreOnePerPackage) {
  for (uint32_t family : sim::KnownFamilies()) {
    SCOPED_TRACE(sim::HexString(family));
    const sim::FamilyModel f = sim::FamilyModelFor(family);
    for (uint32_t index : {0x194u, 0x1ADu, 0x606u, 0x610u, 0x614u, 0x638u, 0x640u, 0x601u, 0x602u, 0x1ACu}) {
      if (f.msrs.count(index)) {
        EXPECT_EQ(f.msrs.at(index).scope, sim::MsrScope::Package) << sim::HexString(index);
      }
    }
    EXPECT_EQ(f.msrs.count(0x610), f.powerLimits ? 1u : 0u);
    EXPECT_EQ(f.msrs.count(0x1AC), f.turboPowerCurrent ? 1u : 0u);
    for (uint32_t index : {0x606u, 0x614u}) {
      if (f.msrs.count(index)) {
        EXPECT_TRUE(f.msrs.at(index).readOnly) << sim::HexString(index);
      }
    }
  }
}

}  // namespace
