// C-states and the settings beside them on a two-thread core: the package
// C-state limit code and the lock by family and stepping (MSR 0xE2), the
// interrupt-response limits, enhanced C1 and the range code from CPUID 5
// EDX, P-state coordination (MSR 0x1AA), the energy-performance bias and
// the turbo switch. Setup 0x75 = 2 selects the custom fields.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tests/support/mp_fixture.h"
#include "tests/support/power_machines.h"

using testing_support::Machine;
using testing_support::WrittenMsr;

namespace {

sim::BootRecord OneBoot(const std::string& fields) {
  auto result = testing_support::BootSequence(Machine(R"("topology": {"threadsPerCore": 2}, )" + fields));
  EXPECT_EQ(result.boots.size(), 1u);
  EXPECT_TRUE(result.boots.back().Clean()) << result.boots.back().diagnosis;
  return result.boots.back();
}

void ExpectOnEveryProcessor(const sim::BootRecord& boot, uint32_t msr, std::optional<uint64_t> expected) {
  for (const auto& p : boot.processors) EXPECT_EQ(WrittenMsr(p, msr), expected) << "MSR 0x" << std::hex << msr;
}

}  // namespace

// MSR 0xE2 at reset 0x12345678 00000C07: bits 2:0 replaced, the rest kept.
TEST(CStates, PackageLimitCodeAndLockByFamilyAndStepping) {
  struct Case {
    const char* signature;
    const char* setup;  // patches of Setup
    uint64_t expected;
  };
  const Case cases[] = {
      {"0x206a7", R"({"0x75": "02", "0x7b": "00"})", 0x123456781E008C00},
      {"0x206a7", R"({"0x75": "02", "0x7b": "01"})", 0x123456781E008C01},
      {"0x206a7", R"({"0x75": "02", "0x7b": "03"})", 0x123456781E008C02},
      {"0x206a7", R"({"0x75": "02", "0x7b": "06"})", 0x123456781E008C03},
      {"0x206a7", R"({"0x75": "02", "0x7b": "07"})", 0x123456781E008C04},
      {"0x206a7", R"({"0x75": "02", "0x7b": "02"})", 0x123456781E008C07},
      {"0x206a7", R"({"0x75": "02", "0x7b": "ff"})", 0x123456781E008C07},
      {"0x206a7", R"({"0x75": "02", "0x7b": "08"})", 0x123456781E008C07},
      {"0x206a7", R"({"0x75": "01", "0x7b": "03"})", 0x123456781E008C07},  // default mode: no limit
      {"0x206a7", R"({"0x75": "00", "0x7b": "03"})", 0x123456781E008C00},  // off: code 0
      {"0x206a4", R"({"0x75": "02", "0x7b": "03"})", 0x1234567806000C02},  // stepping 4: unlocked
      {"0x306a4", R"({"0x75": "02", "0x7b": "03"})", 0x1234567806000C02},
      {"0x306a5", R"({"0x75": "02", "0x7b": "03"})", 0x123456781E008C02},
      {"0x206d2", R"({"0x75": "02", "0x7b": "03"})", 0x123456781E008C02},  // 0x206D0 locks at any stepping
      {"0x106a5", R"({"0x75": "02", "0x7b": "03"})", 0x1234567806008C02},  // bit 15 alone
      {"0x206c2", R"({"0x75": "02", "0x7b": "07"})", 0x1234567806008C04},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.signature) + " " + c.setup);
    const auto boot = OneBoot(std::string(R"("signature": ")") + c.signature +
                              R"(", "msrs": {"0xe2": "0x1234567800000c07"}, "variables": {"Setup": {"patches": )" +
                              c.setup + "}}");
    ExpectOnEveryProcessor(boot, 0xE2, c.expected);
  }
}

// Bits 8:0 and 63:60 replaced, the others kept; only where the family has them.
TEST(CStates, InterruptResponseLimits) {
  const auto boot = OneBoot(R"("msrs": {"0x60a": "0xf100000000000fff", "0x60b": "0xf100000000000fff",
      "0x60c": "0x0000000000000000"})");
  ExpectOnEveryProcessor(boot, 0x60A, 0x0100000000008E50);
  ExpectOnEveryProcessor(boot, 0x60B, 0x0100000000008E68);
  ExpectOnEveryProcessor(boot, 0x60C, 0x000000000000886D);
  const auto older = OneBoot(R"("signature": "0x206c2")");
  ExpectOnEveryProcessor(older, 0x60A, std::nullopt);
}

// CPUID 5 EDX: more than one C1 sub-state (bits 7:4) lets enhanced C1 (MSR
// 0x1FC bit 1, clear at reset here) follow the policy; bits 19:16 or 15:12
// give the range code of MSR 0xE4 (a plain write over 0xAB 00000814).
TEST(CStates, EnhancedC1AndRangeCodeFromTheMonitorLeaf) {
  struct Case {
    uint32_t edx;
    const char* mode;  // Setup 0x75: 0 switches enhanced C1 off, 1 on
    uint64_t powerCtl, ioCapture;
  };
  const Case cases[] = {
      {0x00000000, "01", 0x0004005D, 0x414},  {0x00000010, "01", 0x0004005D, 0x414},
      {0x00000020, "01", 0x0004005F, 0x414},  {0x00000020, "00", 0x0004005D, 0x414},
      {0x00001000, "01", 0x0004005D, 0x10414}, {0x00010000, "01", 0x0004005D, 0x20414},
      {0x00011120, "01", 0x0004005F, 0x20414},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.edx);
    // 0x306A9: no power-control bits 18 and 24 of its own.
    const auto boot = OneBoot(R"("signature": "0x306a9", "msrs": {"0x1fc": "0x4005d", "0xe4": "0xab00000814"},
        "cpuid": [{"leaf": 5, "edx": )" + std::to_string(c.edx) + R"(}], "variables": {"Setup": {"patches": {"0x75": ")" +
                              c.mode + R"("}}})");
    ExpectOnEveryProcessor(boot, 0x1FC, c.powerCtl);
    ExpectOnEveryProcessor(boot, 0xE4, c.ioCapture);
  }
}

// MSR 0x1AA bit 22 always; bit 0 unless the coordination code is 0xFE.
TEST(PStateCoordination, OnlyHardwareCoordinationLeavesBitZero) {
  struct Case {
    const char* setup;
    uint64_t expected;
  };
  const Case cases[] = {
      {R"({"0x75": "02", "0x7e": "00"})", 0x400001}, {R"({"0x75": "02", "0x7e": "fd"})", 0x400001},
      {R"({"0x75": "02", "0x7e": "fe"})", 0x400000}, {R"({"0x75": "03", "0x7e": "00"})", 0x400000},
      {R"({"0x75": "00", "0x7e": "00"})", 0x400000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setup);
    ExpectOnEveryProcessor(OneBoot(std::string(R"("variables": {"Setup": {"patches": )") + c.setup + "}}"), 0x1AA,
                           c.expected);
  }
}

// The bias is ORed into MSR 0x1B0 (at reset 0x5 00000009), where the bias
// query answers yes; elsewhere the register is not touched.
TEST(EnergyPerfBias, OredIntoTheRegisterNotReplaced) {
  struct Case {
    const char* signature;
    std::optional<uint64_t> bias;
    std::optional<uint64_t> powerManagement;  // MSR 0x1AA: bit 1 set by the query
  };
  const Case cases[] = {
      {"0x206c2", 0x50000000F, 0x400003}, {"0x206f2", 0x50000000F, 0x400003}, {"0x206e5", 0x50000000F, 0x400003},
      {"0x206e4", std::nullopt, 0x400001}, {"0x206a7", std::nullopt, 0x400001},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.signature);
    const auto boot = OneBoot(std::string(R"("signature": ")") + c.signature +
                              R"(", "msrs": {"0x1b0": "0x500000009"}, "variables": {"Setup": {"patches": {"0x75": "02", "0x7d": "06"}}})");
    ExpectOnEveryProcessor(boot, 0x1B0, c.bias);
    ExpectOnEveryProcessor(boot, 0x1AA, c.powerManagement);
  }
}

// MSR 0x1A0 bit 38 is cleared when turbo is enabled and the processor has
// it (CPUID 6 EAX bit 1 or the bit itself), and never set.
TEST(TurboSwitch, TurboIsOnlyEverAllowed) {
  struct Case {
    const char* name;
    const char* fields;
    uint64_t bit38;
  };
  const Case cases[] = {
      {"enabled", R"("msrs": {"0x1a0": "0x4000850089"}, "variables": {"Setup": {"patches": {"0x75": "01"}}})", 0},
      {"custom on", R"("msrs": {"0x1a0": "0x4000850089"}, "variables": {"Setup": {"patches": {"0x75": "02", "0x69": "01"}}})", 0},
      {"off", R"("msrs": {"0x1a0": "0x4000850089"}, "variables": {"Setup": {"patches": {"0x75": "00"}}})", 1ull << 38},
      {"no policy", R"("msrs": {"0x1a0": "0x4000850089"}, "variables": {"Setup": null})", 1ull << 38},
      {"turbo known by the bit alone", R"("msrs": {"0x1a0": "0x4000850089"}, "cpuid": [{"leaf": 6, "eax": 0}],
          "variables": {"Setup": {"patches": {"0x75": "01"}}})", 0},
      {"disabled at reset stays so without a policy", R"("variables": {"Setup": {"patches": {"0x75": "01"}}})", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto boot = OneBoot(c.fields);
    for (const auto& p : boot.processors) EXPECT_EQ(WrittenMsr(p, 0x1A0).value_or(~0ull) & (1ull << 38), c.bit38);
  }
}
