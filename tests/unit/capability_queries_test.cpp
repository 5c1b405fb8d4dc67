// Core and thread counts, SMT, turbo, energy-performance bias and the
// single-bit capability queries, on the processor that asks; and the tests
// on feature words.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "arch/access.h"
#include "lib/cpu_queries.h"
#include "tests/support/sim_fixture.h"

namespace {

// The text carries its own double quotes, so it can be spliced into the JSON fragments below as a
// string value: 0x0016000C becomes "0x16000c" with its quotes. The longest result, two quotes, 0x,
// sixteen digits and the terminator, takes 21 of the 24 bytes.
std::string Hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof(text), "\"0x%llx\"", static_cast<unsigned long long>(value));
  return text;
}

}  // namespace

// Each row boots its own machine with the given signature and MSR 0x35. The SMT answer is the
// integer quotient of threads by cores: 0x0016000C has 12 threads, so 6 cores give 2 and TRUE,
// while 22 cores give 0 and FALSE. A core count of 0 must answer FALSE before any division.
TEST(CoreThreadCount, CoreFieldWidthDependsOnTheFamilyAndSmtIsTheTruncatedQuotient) {
  struct Case {
    const char* signature;
    uint64_t msr35;
    uint8_t cores;
    bool smt;
  };
  const Case cases[] = {
      // 0x16 in bits 23:16 is 6 cores on the family 0x206C0, 22 elsewhere.
      {"0x206c2", 0x0016000C, 6, true},
      {"0x206a7", 0x0016000C, 22, false},
      {"0x206f2", 0x0016000C, 22, false},
      {"0x206c2", 0x00060006, 6, false},
      {"0x206a7", 0x0006000C, 6, true},
      {"0x206d7", 0x00010002, 1, true},
      {"0x206d7", 0x00020003, 2, false},  // 3 / 2 truncates to 1
      {"0x206a7", 0x00100020, 16, true},
      {"0x206c2", 0x00100020, 0, false},  // the family keeps bits 19:16 only: no core
      // A register that reports no core: FALSE, and no division.
      {"0x206a7", 0x0000000C, 0, false},
      // Threads are bits 7:0 only, cores bits 23:16 only.
      {"0x206a7", 0x0002FF01, 2, false},
      {"0x206a7", 0xFF020004, 2, true},
      {"0x206c2", 0x00F20004, 2, true},
      {"0x206a7", 0x00F20004, 242, false},
  };
  for (const Case& c : cases) {
    // The fragment opens the "msrs" object and the last brace closes it, so the register value has
    // to come between the two.
    auto machine = testing_support::OneProcessorMachine(c.signature, R"("msrs": {"0x35": )" + Hex(c.msr35) + "}");
    testing_support::RunOnBootProcessor(machine, [&](sim::Platform&) {
      // Checking the raw register first shows that the two derived answers below start from the
      // seeded value.
      EXPECT_EQ(ReadCoreThreadCount(), c.msr35);
      EXPECT_EQ(GetEnabledCoreCount(), c.cores) << c.signature << " MSR 0x35 " << std::hex << c.msr35;
      // The comparison with 0 makes this a test of truth, so any nonzero BOOLEAN counts as TRUE.
      EXPECT_EQ(IsSmtEnabled() != 0, c.smt) << c.signature << " MSR 0x35 " << std::hex << c.msr35;
    });
  }
}

// The query has a side effect besides its answer, and the two are checked apart: the signature
// decides whether the MSR is written, and for those families bit 3 of CPUID leaf 6 ECX decides the
// answer.
TEST(IsEnergyPerfBiasSupported, SetsMsr0x1AABit1OnTheFamiliesThatHaveItThenAnswersFromCpuid) {
  struct Case {
    const char* signature;
    uint32_t leaf6Ecx;
    bool expected;
    // True when the query is expected to write MSR 0x1AA. This can hold while the answer is FALSE,
    // as for 0x206e5 with ECX 0x1.
    bool touches;
  };
  const Case cases[] = {
      {"0x206e4", 0x8, false, false},  // 0x206E0 below stepping 5
      {"0x206e0", 0x8, false, false},
      {"0x206e5", 0x8, true, true},
      {"0x206e5", 0x1, false, true},  // the bit is set even when the answer is FALSE
      {"0x206e6", 0x8, true, true},
      {"0x206c0", 0x8, true, true},
      {"0x206c2", 0xFFFFFFF7, false, true},
      {"0x206f2", 0x8, true, true},
      {"0x206a7", 0x8, false, false},
      {"0x106a5", 0x8, false, false},
      {"0x206d7", 0x8, false, false},
      {"0x306a9", 0x8, false, false},
  };
  // Bits 32, 30 and 0 are set and bit 1 is clear. A write that lost the high half or the
  // neighbouring bits would not give the expected 0x140000003.
  constexpr uint64_t kBefore = 0x0000000140000001ull;
  for (const Case& c : cases) {
    auto machine = testing_support::OneProcessorMachine(
        c.signature, R"("msrs": {"0x1aa": )" + Hex(kBefore) + R"(}, "cpuid": [{"leaf": 6, "ecx": )" + Hex(c.leaf6Ecx) + "}]");
    testing_support::RunOnBootProcessor(machine, [&](sim::Platform& platform) {
      const uint32_t bsp = platform.Machine().bspIndex;
      EXPECT_EQ(IsEnergyPerfBiasSupported() != 0, c.expected) << c.signature;
      EXPECT_EQ(platform.Msrs().Peek(bsp, 0x1AA), c.touches ? kBefore | 2 : kBefore) << c.signature;
      // The record of writes also catches a write that puts the old value back, which the
      // comparison of values above would miss.
      EXPECT_EQ(platform.Msrs().WrittenBy(bsp).count(0x1AA) != 0, c.touches) << c.signature;
      if (c.touches) {
        // Every question sets the bit again.
        WriteMsr64(0x1AA, kBefore);
        // The answer is dropped because only the write matters here. Having cleared bit 1 again,
        // the test would fail if the query remembered that it had already set it.
        IsEnergyPerfBiasSupported();
        EXPECT_EQ(ReadMsr64(0x1AA), kBefore | 2) << c.signature;
      }
      EXPECT_TRUE(platform.Msrs().Faults().empty()) << c.signature;
    });
  }
}

// Either source is enough on its own. The row with every bit set except the two that count shows
// that no other bit is taken for them, and the row with bit 6 catches a test of bit 38 made in the
// low half.
TEST(IsTurboSupported, Leaf6Eax1OrMsr0x1A0Bit38) {
  struct Case {
    uint32_t leaf6Eax;
    uint64_t miscEnable;
    bool expected;
  };
  const Case cases[] = {
      {0x2, 0, true},
      {0x0, 1ull << 38, true},
      {0x2, 1ull << 38, true},
      {0x0, 0, false},
      {0xFFFFFFFD, ~(1ull << 38), false},
      {0x0, 1ull << 6, false},  // bit 38 is in the high half
  };
  for (const Case& c : cases) {
    auto machine = testing_support::OneProcessorMachine(
        "0x206a7", R"("msrs": {"0x1a0": )" + Hex(c.miscEnable) + R"(}, "cpuid": [{"leaf": 6, "eax": )" + Hex(c.leaf6Eax) + "}]");
    testing_support::RunOnBootProcessor(machine, [&](sim::Platform&) {
      EXPECT_EQ(IsTurboSupported() != 0, c.expected) << std::hex << "leaf 6 EAX 0x" << c.leaf6Eax << ", MSR 0x1A0 0x"
                                                      << c.miscEnable;
    });
  }
}

// Every query is asked twice: with its bit alone in the register, then with all bits but that one.
// Together these rule out a wrong position and a mask that is too wide.
TEST(SingleBitQueries, EachAnswersItsOwnBitAndNoOther) {
  struct Case {
    const char* name;
    uint32_t msr;
    unsigned bit;
    BOOLEAN (*query)();
  };
  const Case cases[] = {
      {"IsX2ApicMode", 0x1B, 10, IsX2ApicMode},
      {"IsSmrrSupported", 0xFE, 11, IsSmrrSupported},
      {"IsPowerLimitProgrammable", 0xCE, 29, IsPowerLimitProgrammable},
      {"IsRatioLimitProgrammable", 0xCE, 28, IsRatioLimitProgrammable},
  };
  testing_support::RunOnBootProcessor(testing_support::OneProcessorMachine("0x206a7"), [&](sim::Platform& platform) {
    const uint32_t bsp = platform.Machine().bspIndex;
    for (const Case& c : cases) {
      // Poke replaces the whole register, so the two rows that share MSR 0xCE do not see each
      // other's bits.
      platform.Msrs().Poke(bsp, c.msr, 1ull << c.bit);
      EXPECT_TRUE(c.query()) << c.name;
      platform.Msrs().Poke(bsp, c.msr, ~(1ull << c.bit));
      EXPECT_FALSE(c.query()) << c.name;
    }
    EXPECT_TRUE(platform.Msrs().Faults().empty());
  });
}

TEST(FeatureWordQueries, TestTheirBitsOfTheGivenWords) {
  testing_support::RunOnBootProcessor(testing_support::OneProcessorMachine(), [](sim::Platform&) {
    CPU_FEATURE_WORDS words{};
    words.ExtendedEdx = 1u << 20;
    EXPECT_TRUE(IsExecuteDisableSupported(&words));
    // The words are cleared between groups, so that no bit of an earlier check can answer a later
    // one.
    words = {};
    words.CpuidEdx = 1u << 20;  // the same bit of another word
    words.ExtendedEdx = ~(1u << 20);
    EXPECT_FALSE(IsExecuteDisableSupported(&words));

    words = {};
    words.CpuidEdx = 1u << 7;
    EXPECT_FALSE(IsMachineCheckSupported(&words)) << "machine-check exception alone";
    words.CpuidEdx = 1u << 14;
    EXPECT_FALSE(IsMachineCheckSupported(&words)) << "machine-check architecture alone";
    // Support needs bit 7 and bit 14 together, which is why each one alone was refused above.
    words.CpuidEdx = 1u << 7 | 1u << 14;
    EXPECT_TRUE(IsMachineCheckSupported(&words));

    // These two answer the bit's own value.
    words = {};
    words.CpuidEcx = 0x20;
    // The answer is the masked word, 0x20 or 0x40, and not 1. Callers have to test it for nonzero
    // instead of comparing it with TRUE.
    EXPECT_EQ(IsVirtualizationSupported(&words), 0x20);
    EXPECT_EQ(IsSaferModeSupported(&words), 0);
    words.CpuidEcx = 0x40;
    EXPECT_EQ(IsVirtualizationSupported(&words), 0);
    EXPECT_EQ(IsSaferModeSupported(&words), 0x40);
    // Bits 5 and 6 are the only ones clear in CpuidEcx, and CpuidEdx is all ones, so a query that
    // read the wrong word would answer nonzero.
    words.CpuidEcx = ~0x60u;
    words.CpuidEdx = ~0u;
    EXPECT_EQ(IsVirtualizationSupported(&words), 0);
    EXPECT_EQ(IsSaferModeSupported(&words), 0);
  });
}
