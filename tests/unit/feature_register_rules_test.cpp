// What the simulated processors refuse and keep in the registers of the
// per-thread set-up: the feature-control lock and its VMX bits, the locked
// AES configuration, the execute-disable and performance-state bits of the
// miscellaneous enables, the read-only platform information, MSR 0x3E, and
// the scopes the families give these registers.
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

struct Write {
  uint64_t value;
  bool refused;
};

struct RuleCase {
  const char* name;
  const char* signature;
  std::string extraJson;  // cpuid overrides, presets
  uint32_t msr;
  std::vector<Write> writes;  // in order
  uint64_t finalValue;
};

// Writes each value in turn on the boot processor; each refused one must be
// one more MSR fault of that register and leave it as it was.
void RunCase(const RuleCase& c) {
  SCOPED_TRACE(c.name);
  RunOnBootProcessor(OneProcessorMachine(c.signature, c.extraJson), [&](sim::Platform& platform) {
    size_t faults = 0;
    for (const Write& w : c.writes) {
      SCOPED_TRACE(sim::HexString(w.value));
      const uint64_t before = platform.Msrs().Peek(0, c.msr).value_or(0);
      WriteMsr64(c.msr, w.value);
      if (w.refused) ++faults;
      const auto recorded = platform.Msrs().Faults();
      ASSERT_EQ(recorded.size(), faults);
      if (w.refused) {
        EXPECT_EQ(recorded.back().index, c.msr);
        EXPECT_EQ(recorded.back().value, w.value);
        EXPECT_EQ(platform.Msrs().Peek(0, c.msr).value_or(0), before);
      }
    }
    EXPECT_EQ(platform.Msrs().Peek(0, c.msr).value_or(0), c.finalValue);
  });
}

// CPUID 1 ECX of family 0x206A0 (VMX bit 5, SMX bit 6, enhanced
// performance-state control bit 7, AES bit 25), with bits taken away.
std::string Leaf1EcxWithout(uint32_t bits) {
  return R"("cpuid": [{"leaf": 1, "ecx": ")" + sim::HexString(0x1FBAE3FFu & ~bits) + R"("}])";
}

}  // namespace

TEST(FeatureControl, TheLockAndTheVmxBitsAreTheProcessorsRules) {
  const RuleCase cases[] = {
      {"locking it refuses every later write", "0x206a7", "", 0x3A, {{0x5, false}, {0x4, true}, {0x5, true}}, 0x5},
      {"unlocked it takes any number of writes", "0x206a7", "", 0x3A, {{0x4, false}, {0x0, false}, {0x7, false}}, 0x7},
      {"bit 2 without VMX", "0x206a7", Leaf1EcxWithout(1u << 5), 0x3A, {{0x5, true}, {0x1, false}}, 0x1},
      {"bit 1 without SMX", "0x206a7", Leaf1EcxWithout(1u << 6), 0x3A, {{0x3, true}, {0x5, false}}, 0x5},
      {"bit 1 without VMX", "0x206a7", Leaf1EcxWithout(1u << 5), 0x3A, {{0x2, true}}, 0x0},
      {"locked at reset by the firmware before", "0x206a7", R"("msrs": {"0x3a": "0x1"})", 0x3A, {{0x1, true}, {0x5, true}}, 0x1},
      {"a bit held at reset is no setting", "0x206a7", R"("msrs": {"0x3a": "0x4"}, )" + Leaf1EcxWithout(1u << 5), 0x3A,
       {{0x5, false}}, 0x5},
  };
  for (const RuleCase& c : cases) RunCase(c);
}

// The lock is the processor's until reset: the next boot of the machine
// starts with it open again.
TEST(FeatureControl, TheLockLastsUntilReset) {
  const sim::MachineDescription machine = OneProcessorMachine();
  for (int boot = 0; boot < 2; ++boot) {
    SCOPED_TRACE(boot);
    RunOnBootProcessor(machine, [&](sim::Platform& platform) {
      EXPECT_EQ(ReadMsr64(0x3A), 0u);
      WriteMsr64(0x3A, 0x5);
      WriteMsr64(0x3A, 0x1);
      EXPECT_EQ(platform.Msrs().Faults().size(), 1u);
      EXPECT_EQ(ReadMsr64(0x3A), 0x5u);
    });
  }
}

TEST(MiscEnable, ExecuteDisableOffAndEnhancedPerformanceControlNeedTheirFeatures) {
  const uint64_t reset = 0x850089;  // the families' value, bit 16 set
  const RuleCase cases[] = {
      {"execute-disable off where the processor has it", "0x206a7", "", 0x1A0, {{reset | 1ull << 34, false}},
       reset | 1ull << 34},
      {"execute-disable off without it", "0x206a7", R"("cpuid": [{"leaf": "0x80000001", "edx": "0x28000800"}])", 0x1A0,
       {{reset | 1ull << 34, true}, {reset | 1, false}}, reset | 1},
      {"enhanced performance control without CPUID 1 ECX bit 7", "0x206a7",
       R"("msrs": {"0x1a0": "0x1"}, )" + Leaf1EcxWithout(1u << 7), 0x1A0, {{0x10009, true}, {0x9, false}}, 0x9},
      {"enhanced performance control where the processor has it", "0x206a7", R"("msrs": {"0x1a0": "0x1"})", 0x1A0,
       {{0x10001, false}}, 0x10001},
      {"a bit held at reset is no setting", "0x206a7", Leaf1EcxWithout(1u << 7), 0x1A0, {{reset | 1, false}}, reset | 1},
      {"clearing a bit is always taken", "0x206a7", R"("cpuid": [{"leaf": "0x80000001", "edx": 0}])", 0x1A0,
       {{0x1, false}}, 0x1},
  };
  for (const RuleCase& c : cases) RunCase(c);
}

TEST(AesConfiguration, ALockedConfigurationTakesWritesAndKeepsItsValue) {
  const RuleCase cases[] = {
      {"locked by the module", "0x206a7", "", 0x13C, {{0x1, false}, {0x0, false}, {0x3, false}}, 0x1},
      {"locked at reset", "0x206a7", R"("msrs": {"0x13c": "0x1"})", 0x13C, {{0x0, false}}, 0x1},
      {"unlocked it takes writes", "0x206a7", "", 0x13C, {{0x2, false}, {0x0, false}}, 0x0},
  };
  for (const RuleCase& c : cases) RunCase(c);
}

// One configuration per core: the sibling thread finds the lock its core's
// first thread set, and its write changes nothing; a part without AES
// instructions has no such register.
TEST(AesConfiguration, IsOnePerCoreAndOnlyWhereTheProcessorHasAes) {
  RunOnBootProcessor(OneProcessorMachine("0x206a7", R"("topology": {"threadsPerCore": 2, "coresPerPackage": 2})"),
                     [&](sim::Platform& platform) {
                       WriteMsr64(0x13C, 0x1);
                       sim::FeatureRegisters rules(platform.Msrs());
                       EXPECT_TRUE(rules.MsrWrite(*platform.Processors()[1], 0x13C, 0));
                       EXPECT_EQ(platform.Msrs().Peek(1, 0x13C), 0x1u);
                       EXPECT_EQ(platform.Msrs().Peek(2, 0x13C), 0x0u) << "the next core has its own";
                       EXPECT_TRUE(platform.Msrs().Faults().empty());
                     });
  for (const char* signature : {"0x106a5", "0x206e6"}) {
    SCOPED_TRACE(signature);
    RunOnBootProcessor(OneProcessorMachine(signature), [&](sim::Platform& platform) {
      WriteMsr64(0x13C, 0x1);
      ASSERT_EQ(platform.Msrs().Faults().size(), 1u);
      EXPECT_EQ(platform.Msrs().Faults()[0].reason, "not implemented");
    });
  }
}

TEST(PlatformInformation, IsReadOnlyUnlessTheDescriptionSaysOtherwise) {
  RunOnBootProcessor(OneProcessorMachine(), [&](sim::Platform& platform) {
    const uint64_t before = ReadMsr64(0xCE);
    WriteMsr64(0xCE, before | 1u << 16);
    ASSERT_EQ(platform.Msrs().Faults().size(), 1u);
    EXPECT_EQ(platform.Msrs().Faults()[0].reason, "read-only");
    EXPECT_EQ(ReadMsr64(0xCE), before);
  });
  // A preset with bit 16 is the reset value; the QEMU machines' form drops writes.
  RunOnBootProcessor(OneProcessorMachine("0x206a7", R"("msrs": {"0xce": {"value": "0x10000", "readOnly": false, "writableMask": 0}})"),
                     [&](sim::Platform& platform) {
                       EXPECT_EQ(ReadMsr64(0xCE), 0x10000u);
                       WriteMsr64(0xCE, 0);
                       EXPECT_TRUE(platform.Msrs().Faults().empty());
                       EXPECT_EQ(ReadMsr64(0xCE), 0x10000u);
                     });
}

// MSR 0x3E is on every family, 0 at reset, one per thread.
TEST(Msr3E, EveryFamilyHasOnePerThread) {
  for (uint32_t family : sim::KnownFamilies()) {
    SCOPED_TRACE(sim::HexString(family));
    RunOnBootProcessor(OneProcessorMachine(sim::HexString(family | 1), R"("topology": {"threadsPerCore": 2})"),
                       [&](sim::Platform& platform) {
                         EXPECT_EQ(ReadMsr64(0x3E), 0u);
                         WriteMsr64(0x3E, 1);
                         EXPECT_EQ(ReadMsr64(0x3E), 1u);
                         EXPECT_EQ(platform.Msrs().Peek(1, 0x3E), 0u) << "the sibling keeps its own";
                         EXPECT_TRUE(platform.Msrs().Faults().empty());
                       });
  }
}

// The scope of every register the per-thread and machine-check set-up
// touch, on every family that has it; the registers only some families have
// are where the family table says.
TEST(FamilyModels, TheSetUpRegistersHaveTheirScopes) {
  using S = sim::MsrScope;
  const std::vector<std::pair<uint32_t, S>> scopes = {
      {0xCE, S::Package},  {0x1B, S::Thread},   {0x1F6, S::Package}, {0x3E, S::Thread},  {0x13C, S::Core},
      {0x1FC, S::Package}, {0x1A0, S::Thread},  {0x3A, S::Thread},   {0x2E, S::Thread},  {0x1F8, S::Package},
      {0x2E2, S::Thread},  {0x179, S::Thread},  {0x178, S::Thread},  {0x17B, S::Thread}, {0x400, S::Thread},
      {0x401, S::Thread},  {0x402, S::Thread},  {0x403, S::Thread},  {0x280, S::Thread}, {0x288, S::Thread},
  };
  for (uint32_t family : sim::KnownFamilies()) {
    SCOPED_TRACE(sim::HexString(family));
    const sim::FamilyModel f = sim::FamilyModelFor(family);
    for (auto [index, scope] : scopes) {
      if (f.msrs.count(index)) {
        EXPECT_EQ(f.msrs.at(index).scope, scope) << sim::HexString(index);
      }
    }
    EXPECT_EQ(f.msrs.count(0x1F6), family == 0x206D0 ? 1u : 0u);
    EXPECT_EQ(f.msrs.count(0x2E2), family == 0x106A0 || family == 0x206C0 ? 1u : 0u);
    EXPECT_EQ(f.msrs.count(0x13C), (f.leaf1Ecx >> 25 & 1) ? 1u : 0u);
    EXPECT_TRUE(f.msrs.at(0xCE).readOnly);
  }
}
