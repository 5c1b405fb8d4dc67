// Every preset booted with each of five policies: every power register on
// every processor ends as the rules give it for that machine and policy.
// The values are worked out by hand from the family's reset values
// (docs/machine-format.md, Families) and the settings below.
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/power_machines.h"
#include "tests/support/sim_fixture.h"

using testing_support::PresetWith;
using testing_support::WrittenMsr;

namespace {

// The policies, in the order of the value columns below.
enum Policy { kNoPolicy, kZeroed, kAutomatic, kManual, kOverclocking, kPolicies };
const char* const kPolicyNames[kPolicies] = {"no policy", "zero-filled", "custom, automatic turbo",
                                             "custom, manual turbo", "custom, overclocking turbo"};

// Every custom policy: power-management mode 2 (custom) with turbo on,
// enhanced C1 on, package C-state limit 6, bias 6, coordination 0xFD; caps
// 0x13 and 0x0E with a non-turbo start (0x7C = 1); turbo 100 W and 80 A;
// ratio limits 0x28 0x27 0x26 0 0x24 0x23 0x22 0x21; flex control low byte
// 3; plane 0 limit 0x123, window 0x0B, enabled; package limit 2 enabled;
// plane currents 0x140 and 0x90; uncore override 0x20. Only the turbo ratio
// mode (0x731) differs.
std::string CustomSetup(const char* mode) {
  return std::string(R"({"patches": {"0x3e": "13 0e",
      "0x69": "01 64 50 28272600 24232221 03 02 01 00000000 06 01 06 fd 0005 0006 0300",
      "0x5c8": "20", "0x731": ")") + mode + R"(", "0x8c6": "01 01 2301 0b 4001 9000"}})";
}

std::string VariablesFor(Policy policy) {
  switch (policy) {
    case kNoPolicy:
      return R"("variables": {"Setup": null})";
    case kZeroed:
      return R"("variables": {"Setup": {"size": "0x90d"}, "VARSTORE_OCMR_SETTINGS_NAME": {"size": "0x53b"}})";
    case kAutomatic:
      return R"("variables": {"VARSTORE_OCMR_SETTINGS_NAME": {"size": "0x53b"}, "Setup": )" + CustomSetup("00") + "}";
    case kManual:
      return R"("variables": {"VARSTORE_OCMR_SETTINGS_NAME": {"size": "0x53b"}, "Setup": )" + CustomSetup("02") + "}";
    default:
      return R"("variables": {"VARSTORE_OCMR_SETTINGS_NAME": {"size": "0x53b"}, "Setup": )" + CustomSetup("01") + "}";
  }
}

constexpr std::nullopt_t N = std::nullopt;  // the processor does not write the register
using Values = std::array<std::optional<uint64_t>, kPolicies>;

struct Register {
  uint32_t msr;
  uint64_t mask;  // the bits compared
  Values values;  // per policy
};

struct PresetCase {
  const char* preset;
  std::vector<Register> registers;
  Values savedTurboRatio;  // CMOS 0x51 at the end; N: never written
  Values uncoreByte;       // the one write of the uncore ratio byte; N: none
};

constexpr uint64_t kAll = ~0ull;
constexpr uint64_t kTurboDisable = 1ull << 38;  // MSR 0x1A0
constexpr uint64_t kPowerCtlBits = 0x1040002;   // MSR 0x1FC bits 1, 18, 24

// Registers alike on the three families without package limits that have
// MSR 0x1AC (reset: both limits at the design power, 1/8 units).
std::vector<Register> OlderFamily(uint64_t turboLimitsAtReset, bool bias, Values perfCtl, Values turboRatios,
                                  uint64_t cstateLockBits) {
  const uint64_t pm = bias ? 0x400002 : 0x400000;  // bit 22, and bit 1 where the bias query sets it
  std::vector<Register> r = {
      {0x1A0, kTurboDisable, {0, 0, 0, 0, 0}},
      {0x1FC, kPowerCtlBits, {0x40002, 0x40002, 0x40002, 0x40002, 0x40002}},
      {0x194, kAll, {0, 0, 0, 0, 0}},
      {0x1AD, kAll, turboRatios},
      {0xE2, kAll, {0x6000400 | cstateLockBits, 0x6000400 | cstateLockBits, 0x6000403 | cstateLockBits,
                    0x6000403 | cstateLockBits, 0x6000403 | cstateLockBits}},
      {0xE4, kAll, {0x414, 0x414, 0x414, 0x414, 0x414}},
      {0x1AA, kAll, {pm, pm, pm | 1, pm | 1, pm | 1}},
      {0x199, kAll, perfCtl},
      {0x1AC, kAll, {turboLimitsAtReset, turboLimitsAtReset, 0x82808320, 0x82808320, 0x82808320}},
      {0x1B0, kAll, bias ? Values{0, 0, 6, 6, 6} : Values{N, N, N, N, N}},
  };
  for (uint32_t msr : {0x610u, 0x638u, 0x640u, 0x601u, 0x602u, 0x60Au, 0x60Bu, 0x60Cu})
    r.push_back({msr, kAll, {N, N, N, N, N}});
  return r;
}

// Registers of the package-limit families. MSR 0x610 at reset holds limit 1
// at the design power and limit 2 at 1.25 times it, both enabled.
std::vector<Register> PowerLimitFamily(uint64_t packageLimitAtReset, uint64_t powerCtlBits, Values perfCtl,
                                       Values turboRatios, bool secondPlane, bool planeOnePowerLimit) {
  const uint64_t limit2Off = packageLimitAtReset & ~(1ull << 47);
  std::vector<Register> r = {
      {0x1A0, kTurboDisable, {0, 0, 0, 0, 0}},
      {0x1FC, kPowerCtlBits, {powerCtlBits, powerCtlBits, powerCtlBits, powerCtlBits, powerCtlBits}},
      {0x194, kAll, {0, 0, 3, 3, 3}},
      {0x1AD, kAll, turboRatios},
      {0xE2, kAll, {0x1E008400, 0x1E008400, 0x1E008403, 0x1E008403, 0x1E008403}},
      {0xE4, kAll, {0x414, 0x414, 0x414, 0x414, 0x414}},
      {0x60A, kAll, {0x8850, 0x8850, 0x8850, 0x8850, 0x8850}},
      {0x60B, kAll, {0x8868, 0x8868, 0x8868, 0x8868, 0x8868}},
      {0x60C, kAll, {0x886D, 0x886D, 0x886D, 0x886D, 0x886D}},
      {0x1AA, kAll, {0x400000, 0x400000, 0x400001, 0x400001, 0x400001}},
      {0x199, kAll, perfCtl},
      {0x610, kAll, {limit2Off, limit2Off, packageLimitAtReset, packageLimitAtReset, packageLimitAtReset}},
      {0x638, kAll, {0x80000000, 0x80000000, 0x80168123, 0x80168123, 0x80168123}},
      {0x640, kAll, planeOnePowerLimit ? Values{0x80000000, 0x80000000, 0x80000000, 0x80000000, 0x80000000}
                                       : Values{N, N, N, N, N}},
      {0x1B0, kAll, {N, N, N, N, N}},
      {0x1AC, kAll, {N, N, N, N, N}},
  };
  // Plane 0: 0x360 at reset; the policy's 0x1FFF default outside the
  // automatic mode, 0x140 in it; 0x380 ORed in where a second plane exists.
  if (secondPlane) {
    r.push_back({0x601, kAll, {0x800003E0, 0x80001FFF, 0x800003C0, 0x80001FFF, 0x80001FFF}});
    r.push_back({0x602, kAll, {0x80000118, 0x80000118, 0x80000198, 0x80000198, 0x80000198}});
  } else {
    r.push_back({0x601, kAll, {0x80000360, 0x80001FFF, 0x80000140, 0x80001FFF, 0x80001FFF}});
    r.push_back({0x602, kAll, {N, N, 0x80000090, 0x80000090, 0x80000090}});
  }
  return r;
}

// The QEMU machines: MSR 0xCE reads 0 (no ratio or power limits to
// program), the model-specific registers read 0 and drop writes, and CPUID
// 1 ECX bit 7 is clear (no performance request).
std::vector<Register> QemuMachine() {
  const Values zero = {0, 0, 0, 0, 0};
  const Values none = {N, N, N, N, N};
  return {
      {0x1A0, kTurboDisable, zero}, {0x1FC, kAll, zero},          {0x194, kAll, zero},
      {0x1AD, kAll, none},          {0xE2, kAll, zero},           {0xE4, kAll, zero},
      {0x60A, kAll, zero},          {0x60B, kAll, zero},          {0x60C, kAll, zero},
      {0x1AA, kAll, zero},
      {0x199, kAll, none},          {0x610, kAll, none},          {0x638, kAll, none},
      {0x640, kAll, none},          {0x601, kAll, zero},          {0x602, kAll, zero},
      {0x1B0, kAll, none},          {0x1AC, kAll, none},
  };
}

// Manual turbo: the fourth limit comes from the register, the limits for
// cores the part does not have are written as 0.
const std::vector<PresetCase>& Cases() {
  static const std::vector<PresetCase> cases = {
      {"sig-106a5-1p4c2t",
       OlderFamily(0x04100410, false, {0x14, 0x0C, 0x0E, 0x0E, 0x0E}, {N, N, N, 0x15262728, 0x39393939}, 0x8000),
       {N, 0x16, 0x16, N, N},
       {0xFF, 0xFF, 0xFF, 0xFF, 0x20}},
      {"sig-206a7-1p4c2t",
       PowerLimitFamily(0x00DD83B6001D82F8, 0x1040002, {0x2200, 0x1000, 0x1000, 0x1000, 0x1000},
                        {N, N, N, 0x23262728, 0x39393939}, true, true),
       {N, 0x26, 0x26, N, N},
       {0xFF, 0xFF, 0xFF, 0xFF, 0x20}},
      {"sig-206a7-1p4c2t-no-update",
       PowerLimitFamily(0x00DD83B6001D82F8, 0x1040002, {0x2200, 0x1000, 0x1000, 0x1000, 0x1000},
                        {N, N, N, 0x23262728, 0x39393939}, true, true),
       {N, 0x26, 0x26, N, N},
       {0xFF, 0xFF, 0xFF, 0xFF, 0x20}},
      {"sig-206c2-2p6c2t",
       OlderFamily(0x02F802F8, true, {0x16, 0x0C, 0x0E, 0x0E, 0x0E}, {N, N, N, 0x232418262728, 0x393939393939},
                   0x8000),
       {N, 0x19, 0x19, N, N},
       {0xFF, 0xFF, 0xFF, 0xFF, 0x20}},
      {"sig-206d7-2p8c2t",
       PowerLimitFamily(0x00DD847E001D8398, 0x1040002, {0x1A00, 0x0C00, 0x0E00, 0x0E00, 0x0E00},
                        {N, N, N, 0x2122232420262728, 0x3939393939393939}, false, false),
       {N, 0x21, 0x21, N, N},
       {0xFF, 0xFF, 0xFF, 0xFF, 0x20}},
      {"sig-206e6-2p8c2t",
       OlderFamily(0x04100410, true, {0x12, 0x08, 0x0E, 0x0E, 0x0E}, {N, N, N, 0x2122232414262728, 0x3939393939393939},
                   0x8000),
       {N, 0x15, 0x15, N, N},
       {0xFF, 0xFF, 0xFF, 0xFF, 0x20}},
      {"sig-206f2-2p10c2t",
       OlderFamily(0x04100410, true, {0x14, 0x08, 0x0E, 0x0E, 0x0E}, {N, N, N, 0x2122232415262728, 0x3939393939393939},
                   0x8000),
       {N, 0x16, 0x16, N, N},
       {0xFF, 0xFF, 0xFF, 0xFF, 0x20}},
      {"sig-306a9-1p4c2t",
       PowerLimitFamily(0x00DD8302001D8268, 0x40002, {0x2200, 0x1000, 0x1000, 0x1000, 0x1000},
                        {N, N, N, 0x25262728, 0x39393939}, true, false),
       {N, 0x27, 0x27, N, N},
       {0xFF, 0xFF, 0xFF, 0xFF, 0x20}},
      {"sig-206a1-2p2c2t", QemuMachine(), {N, N, N, N, N}, {N, N, N, N, N}},
      {"sig-206a1-1p2c1t", QemuMachine(), {N, N, N, N, N}, {N, N, N, N, N}},
  };
  return cases;
}

std::string Hex(std::optional<uint64_t> v) {
  if (!v) return "not written";
  char text[24];
  snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(*v));
  return text;
}

class PowerPresetMatrix : public ::testing::TestWithParam<std::string> {};

TEST_P(PowerPresetMatrix, EveryPowerRegisterOnEveryProcessorFollowsThePolicy) {
  const PresetCase* found = nullptr;
  for (const PresetCase& c : Cases())
    if (GetParam() == c.preset) found = &c;
  ASSERT_NE(found, nullptr) << "no expected values for the preset " << GetParam();

  for (int policy = 0; policy < kPolicies; ++policy) {
    SCOPED_TRACE(kPolicyNames[policy]);
    // The normal boot only: the S3 preset runs the same set-up.
    const auto result = testing_support::BootSequence(
        PresetWith(found->preset, R"("bootMode": "normal", )" + VariablesFor(static_cast<Policy>(policy))));
    ASSERT_EQ(result.boots.size(), 1u);
    const sim::BootRecord& boot = result.boots[0];
    ASSERT_TRUE(boot.Clean()) << boot.diagnosis;
    EXPECT_TRUE(boot.msrFaults.empty());
    std::vector<uint32_t> shared;
    for (const Register& r : found->registers) shared.push_back(r.msr);
    EXPECT_EQ(testing_support::Disagreements(result, 0, shared), std::vector<std::string>{});

    for (const sim::ProcessorRecord& p : boot.processors) {
      for (const Register& r : found->registers) {
        std::optional<uint64_t> actual = WrittenMsr(p, r.msr);
        if (actual) *actual &= r.mask;
        EXPECT_EQ(Hex(actual), Hex(r.values[policy])) << "MSR 0x" << std::hex << r.msr << " on APIC ID 0x" << p.apicId;
      }
    }
    const std::optional<uint64_t> saved = boot.cmos.written.count(0x51) ? std::optional<uint64_t>(boot.cmos.bytes[0x51])
                                                                        : std::nullopt;
    EXPECT_EQ(Hex(saved), Hex(found->savedTurboRatio[policy])) << "CMOS 0x51";
    const std::vector<uint32_t> uncore = testing_support::UncoreRatioWrites(boot);
    if (found->uncoreByte[policy]) {
      EXPECT_EQ(uncore, std::vector<uint32_t>{static_cast<uint32_t>(*found->uncoreByte[policy])});
    } else {
      EXPECT_TRUE(uncore.empty());
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Presets, PowerPresetMatrix, ::testing::ValuesIn(testing_support::PresetNames()),
                         [](const auto& info) { return testing_support::TestNameOf(info.param); });

}  // namespace
