// The CPU policy accessors: fixed answers without a policy, the fields they
// read, and the rules that combine fields. Every policy here is loaded by
// LoadCpuPolicy from the machine's two setup variables.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "policy/cpu_policy.h"
#include "tests/support/sim_fixture.h"

namespace {

// Bytes to lay over a variable's stored image from the given offset on, before the machine boots.
struct Patch {
  uint32_t offset;
  std::vector<uint8_t> bytes;
};
using Patches = std::vector<Patch>;

Patch Byte(uint32_t offset, uint8_t value) { return {offset, {value}}; }
// The low byte goes first: Word(0x7F, 1200) puts 0xB0 at 0x7F and 0x04 at 0x80, since 1200 is
// 0x04B0.
Patch Word(uint32_t offset, uint16_t value) {
  return {offset, {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)}};
}

// Patches are applied in list order, so a later one wins where two overlap. The range is checked
// before the copy because a patch may not extend the variable. The function returns void, as the
// fatal assertion requires.
void Apply(std::vector<uint8_t>& bytes, const Patches& patches) {
  for (const Patch& p : patches) {
    ASSERT_LE(p.offset + p.bytes.size(), bytes.size());
    std::copy(p.bytes.begin(), p.bytes.end(), bytes.begin() + p.offset);
  }
}

// Boots a one-processor machine whose variables carry the patches over
// zeros, loads the policy on the BSP and hands it to `body`.
void WithPolicy(const Patches& setup, const Patches& ocmr,
                const std::function<void(const CPU_POLICY*, sim::Platform&)>& body, const std::string& extra = "") {
  auto machine = testing_support::OneProcessorMachine("0x206a7", extra);
  // The images have to be patched before the run starts, since LoadCpuPolicy takes its contents
  // from the variables of the booted machine.
  Apply(machine.setup.bytes, setup);
  Apply(machine.ocmr.bytes, ocmr);
  testing_support::RunOnBootProcessor(machine, [&](sim::Platform& platform) {
    CPU_POLICY* policy = nullptr;
    // A failed assertion leaves the lambda at once, so body is called only with a policy that was
    // loaded.
    ASSERT_EQ(LoadCpuPolicy(platform.Pei().ServicesPointer(), &policy), EFI_SUCCESS);
    ASSERT_NE(policy, nullptr);
    body(policy, platform);
  });
}

using Accessor = uint32_t (*)(const CPU_POLICY*);

// A setting whose accessor returns one stored field unchanged, so that its place and width are
// enough to predict the answer.
struct DirectSetting {
  const char* name;
  Accessor read;
  bool ocmr;  // in VARSTORE_OCMR_SETTINGS_NAME, else in Setup
  uint32_t offset;
  // In bytes, 1 or 2. A width of 2 means the byte at offset is the low one and the next byte the
  // high one.
  unsigned width;
  // The answer for a null policy. It is a property of the accessor and differs between settings,
  // for example 1 for the prefetchers and 2 for X2ApicAtHandoff.
  uint32_t noPolicy;
};

// The lambda captures nothing, so it converts to a plain function pointer, and it widens the
// accessor's own return type to uint32_t. That lets accessors of different types share one table.
// The function's name also becomes the text for failure messages.
#define SETTING(fn, ocmr, offset, width, noPolicy) \
  DirectSetting { #fn, [](const CPU_POLICY* p) -> uint32_t { return fn(p); }, ocmr, offset, width, noPolicy }

// Offsets are only unique within one variable: ExecuteDisableEnable and OcAltRatioSelect both sit
// at 0x2D, and the ocmr flag alone tells them apart.
const DirectSetting kDirectSettings[] = {
    SETTING(ExecuteDisableEnable, false, 0x2D, 1, 0),
    SETTING(VirtualizationEnable, false, 0x36, 1, 1),
    SETTING(HwPrefetcherEnable, false, 0x38, 1, 1),
    SETTING(AdjacentLinePrefetchEnable, false, 0x39, 1, 1),
    SETTING(DataPrefetcherEnable, false, 0x3A, 1, 1),
    SETTING(Prefetcher6Enable, false, 0x3B, 1, 1),
    SETTING(X2ApicAtHandoff, false, 0x3C, 1, 2),
    SETTING(ThermalMonitorEnable, false, 0x3D, 1, 0),
    SETTING(InitialRatioCapA, false, 0x3E, 1, 0xFF),
    SETTING(InitialRatioCapB, false, 0x3F, 1, 0xFF),
    SETTING(TurboPowerLimitWatts, false, 0x6A, 1, 0),
    SETTING(TurboCurrentLimitAmps, false, 0x6B, 1, 0),
    SETTING(TurboRatioLimit1, false, 0x6C, 1, 0),
    SETTING(TurboRatioLimit2, false, 0x6D, 1, 0),
    SETTING(TurboRatioLimit3, false, 0x6E, 1, 0),
    SETTING(TurboRatioLimit4, false, 0x6F, 1, 0),
    SETTING(TurboRatioLimit5, false, 0x70, 1, 0),
    SETTING(TurboRatioLimit6, false, 0x71, 1, 0),
    SETTING(TurboRatioLimit7, false, 0x72, 1, 0),
    SETTING(TurboRatioLimit8, false, 0x73, 1, 0),
    SETTING(FlexControlLowByte, false, 0x74, 1, 0),
    SETTING(PackagePowerLimit1Window, false, 0x83, 2, 0),
    SETTING(UncoreRatioOverride, false, 0x5C8, 1, 0),
    SETTING(Plane0PowerLimitEnable, false, 0x8C6, 1, 0),
    SETTING(PackagePowerLimit2Enable, false, 0x8C7, 1, 0),
    SETTING(Plane0PowerLimit, false, 0x8C8, 2, 0),
    SETTING(Plane0PowerLimitWindow, false, 0x8CA, 1, 0),
    SETTING(Plane1CurrentLimit, false, 0x8CD, 2, 0),
    SETTING(OcAltRatioSelect, true, 0x2D, 1, 0xFF),
};

// A setting computed from several fields, or from a field and an MSR. No single offset predicts
// it, so the table holds only its answer without a policy, and the rules have tests of their own
// below.
struct DerivedSetting {
  const char* name;
  Accessor read;
  uint32_t noPolicy;
};

#define DERIVED(fn, noPolicy) \
  DerivedSetting { #fn, [](const CPU_POLICY* p) -> uint32_t { return fn(p); }, noPolicy }

// A null policy is not the same as a policy full of zeros. OverclockingActive answers 0xFF for
// null but 0 for zeros, and PackagePowerLimit1 answers 0 for null but 8000 for zeros.
const DerivedSetting kDerivedSettings[] = {
    DERIVED(OverclockingActive, 0xFF), DERIVED(TurboRatioMode, 0xFF),   DERIVED(FlexRatio, 0),
    DERIVED(EnhancedC1Enable, 1),      DERIVED(PackageCStateLimit, 0),  DERIVED(TurboEnable, 0),
    DERIVED(PStateCoordination, 0xFE), DERIVED(EnergyPerfBias, 0),      DERIVED(PackagePowerLimit1, 0),
    DERIVED(PackagePowerLimit2, 0),    DERIVED(Plane0CurrentLimit, 0),
};

// The odd factor gives neighbouring offsets different bytes, so a read that is off by one shows.
// The two patterns also differ at every common offset: at 0x2D this one gives 0x74 and the other
// 0x1E, which exposes a read from the wrong variable.
uint8_t SetupPattern(uint32_t i) { return static_cast<uint8_t>(i * 29 + 0x5B); }
uint8_t OcmrPattern(uint32_t i) { return static_cast<uint8_t>(i * 17 + 0x21); }

}  // namespace

// The null pointer goes to every accessor in both tables, so an accessor added to a table is
// covered here without further code.
TEST(CpuPolicyWithoutPolicy, EveryAccessorAnswersItsFixedDefault) {
  testing_support::RunOnBootProcessor(testing_support::OneProcessorMachine(), [](sim::Platform& platform) {
    for (const DirectSetting& s : kDirectSettings) EXPECT_EQ(s.read(nullptr), s.noPolicy) << s.name;
    for (const DerivedSetting& s : kDerivedSettings) EXPECT_EQ(s.read(nullptr), s.noPolicy) << s.name;
    EXPECT_TRUE(platform.Msrs().Faults().empty()) << "FlexRatio reads no MSR without a policy";
  });
}

TEST(CpuPolicyDirectSettings, EachAccessorReadsItsFieldLittleEndianAndWritesNothing) {
  auto machine = testing_support::OneProcessorMachine();
  // Both variables are filled completely, so that no field is left at a zero which a wrong read
  // could match by chance.
  for (uint32_t i = 0; i < machine.setup.bytes.size(); ++i) machine.setup.bytes[i] = SetupPattern(i);
  for (uint32_t i = 0; i < machine.ocmr.bytes.size(); ++i) machine.ocmr.bytes[i] = OcmrPattern(i);
  testing_support::RunOnBootProcessor(machine, [&](sim::Platform& platform) {
    CPU_POLICY* policy = nullptr;
    ASSERT_EQ(LoadCpuPolicy(platform.Pei().ServicesPointer(), &policy), EFI_SUCCESS);
    ASSERT_NE(policy, nullptr);
    for (const DirectSetting& s : kDirectSettings) {
      auto pattern = s.ocmr ? OcmrPattern : SetupPattern;
      uint32_t expected = pattern(s.offset);
      // For PackagePowerLimit1Window at 0x83 the pattern gives 0x32 and then 0x4F, so the expected
      // value is 0x4F32.
      if (s.width == 2) expected |= uint32_t{pattern(s.offset + 1)} << 8;
      EXPECT_EQ(s.read(policy), expected) << s.name;
    }
    // The buffers are copied before the accessors run again, this time with the derived ones
    // included, whose results are dropped because only their effect on the buffers matters here.
    const std::vector<uint8_t> setupBefore(policy->SetupBuffer, policy->SetupBuffer + kSetupVariableSize);
    const std::vector<uint8_t> ocmrBefore(policy->OcmrBuffer, policy->OcmrBuffer + kOcmrVariableSize);
    for (const DirectSetting& s : kDirectSettings) s.read(policy);
    for (const DerivedSetting& s : kDerivedSettings) s.read(policy);
    EXPECT_EQ(std::vector<uint8_t>(policy->SetupBuffer, policy->SetupBuffer + kSetupVariableSize), setupBefore);
    EXPECT_EQ(std::vector<uint8_t>(policy->OcmrBuffer, policy->OcmrBuffer + kOcmrVariableSize), ocmrBefore);
  });
}

TEST(PolicySelectsBsp, NeverNamesAProcessorAndLeavesTheOutParameterAlone) {
  WithPolicy({}, {}, [](const CPU_POLICY* policy, sim::Platform&) {
    // The marker is a value that would be visibly lost if either call stored a processor number,
    // even 0.
    UINT32 cpuNumber = 0xDEADBEEF;
    EXPECT_FALSE(PolicySelectsBsp(policy, &cpuNumber));
    EXPECT_FALSE(PolicySelectsBsp(nullptr, &cpuNumber));
    EXPECT_EQ(cpuNumber, 0xDEADBEEFu);
  });
}

namespace {

// These constants are offsets in Setup, except for the last three. A patch built from one of those
// three belongs in the ocmr list; in the setup list kOcAltRatioSelect would change
// ExecuteDisableEnable instead.
constexpr uint32_t kPowerMgmtMode = 0x75;
constexpr uint32_t kCustomTurbo = 0x69;
constexpr uint32_t kCustomEnhancedC1 = 0x76;
constexpr uint32_t kCustomPackageCStateLimit = 0x7B;
constexpr uint32_t kCustomEnergyPerfBias = 0x7D;
constexpr uint32_t kCustomPStateCoordination = 0x7E;
constexpr uint32_t kFlexRatioRaw = 0x40;
constexpr uint32_t kOverclockSwitch = 0x5C7;
constexpr uint32_t kTurboRatioModeSetting = 0x731;
// The two package limits are words that lie back to back, at 0x7F and 0x81, directly before the
// window word at 0x83.
constexpr uint32_t kPackagePowerLimit1 = 0x7F;
constexpr uint32_t kPackagePowerLimit2 = 0x81;
constexpr uint32_t kPlane0CurrentLimit = 0x8CB;
constexpr uint32_t kOcControlWord = 0x00;  // in VARSTORE_OCMR_SETTINGS_NAME
constexpr uint32_t kOcAltRatioSelect = 0x2D;
constexpr uint32_t kOcControlByte = 0x31;

}  // namespace

// Five accessors share one mode byte. Modes 0 and 1 give fixed answers whatever the custom fields
// hold, and only mode 2 takes all five custom fields.
TEST(PowerManagementGroup, TheModeSwitchesEveryMemberBetweenOffDefaultAndCustom) {
  struct Case {
    uint8_t mode;
    // Running modes 1 and 2 both with and without stored customs shows which mode reads them: mode
    // 1 answers alike both times, mode 2 follows the fields.
    bool customsSet;
    uint8_t enhancedC1, cStateLimit, turbo, coordination, bias;
  };
  const Case cases[] = {
      {0, true, 0, 0, 0, 0xFE, 0},
      {1, true, 1, 0xFF, 1, 0xFE, 0},
      {1, false, 1, 0xFF, 1, 0xFE, 0},
      {2, true, 0x05, 0x03, 0x07, 0x22, 0x09},
      {2, false, 0, 0, 0, 0, 0},
      // Other modes take the custom enhanced C1, C-state limit and turbo,
      // but the fixed coordination and bias.
      {3, true, 0x05, 0x03, 0x07, 0xFE, 0},
      {0xFF, true, 0x05, 0x03, 0x07, 0xFE, 0},
  };
  for (const Case& c : cases) {
    Patches setup = {Byte(kPowerMgmtMode, c.mode)};
    if (c.customsSet) {
      // The five values all differ, so an accessor that read another's field would be caught. This
      // one must also not be 0x0F, which EnhancedC1Enable treats as automatic instead of returning
      // it.
      setup.push_back(Byte(kCustomEnhancedC1, 0x05));
      setup.push_back(Byte(kCustomPackageCStateLimit, 0x03));
      setup.push_back(Byte(kCustomTurbo, 0x07));
      setup.push_back(Byte(kCustomPStateCoordination, 0x22));
      setup.push_back(Byte(kCustomEnergyPerfBias, 0x09));
    }
    WithPolicy(setup, {}, [&](const CPU_POLICY* policy, sim::Platform&) {
      const std::string where = "mode " + std::to_string(c.mode) + (c.customsSet ? " with" : " without") + " customs";
      EXPECT_EQ(EnhancedC1Enable(policy), c.enhancedC1) << where;
      EXPECT_EQ(PackageCStateLimit(policy), c.cStateLimit) << where;
      EXPECT_EQ(TurboEnable(policy), c.turbo) << where;
      EXPECT_EQ(PStateCoordination(policy), c.coordination) << where;
      EXPECT_EQ(EnergyPerfBias(policy), c.bias) << where;
    });
  }
}

// A stored 0x0F is resolved to 1 or 0, and any other stored value passes through. With
// OverclockSwitch set, 0x0F gives 0 but 0x0E still gives 0x0E. The rule applies only where the
// mode takes the custom field, so mode 1 answers 1 even with OverclockSwitch set.
TEST(EnhancedC1Enable, AutomaticValueStaysOffWhileAnyOverclockingFlexOrTurboModeSettingIsInUse) {
  struct Case {
    const char* what;
    uint8_t mode;
    uint8_t custom;
    // The fields in use, split by the variable they live in. The row that sets only neighbouring
    // bytes guards the widths: OcControlWord covers offsets 0 and 1, so its neighbour is 2, while
    // raw FlexRatio is the single byte 0x40.
    Patches setup, ocmr;
    uint8_t expected;
  };
  const Case cases[] = {
      {"automatic, nothing in use", 2, 0x0F, {}, {}, 1},
      {"automatic in mode 3, nothing in use", 3, 0x0F, {}, {}, 1},
      {"OcControlWord low byte", 2, 0x0F, {}, {Byte(kOcControlWord, 1)}, 0},
      {"OcControlWord high byte", 2, 0x0F, {}, {Byte(kOcControlWord + 1, 1)}, 0},
      {"OcAltRatioSelect", 2, 0x0F, {}, {Byte(kOcAltRatioSelect, 1)}, 0},
      {"OcControlByte", 2, 0x0F, {}, {Byte(kOcControlByte, 1)}, 0},
      {"OverclockSwitch", 2, 0x0F, {Byte(kOverclockSwitch, 1)}, {}, 0},
      {"raw FlexRatio", 2, 0x0F, {Byte(kFlexRatioRaw, 0x10)}, {}, 0},
      {"raw FlexRatio in mode 3", 3, 0x0F, {Byte(kFlexRatioRaw, 0x10)}, {}, 0},
      {"TurboRatioModeSetting", 2, 0x0F, {Byte(kTurboRatioModeSetting, 2)}, {}, 0},
      {"only the bytes beside those fields", 2, 0x0F,
       {Byte(kFlexRatioRaw - 1, 1), Byte(kFlexRatioRaw + 1, 1), Byte(kOverclockSwitch - 1, 1),
        Byte(kTurboRatioModeSetting - 1, 1), Byte(kTurboRatioModeSetting + 1, 1)},
       {Byte(kOcControlWord + 2, 1), Byte(kOcAltRatioSelect - 1, 1), Byte(kOcAltRatioSelect + 1, 1),
        Byte(kOcControlByte - 1, 1), Byte(kOcControlByte + 1, 1)},
       1},
      {"a stored value other than 0x0F is returned as stored", 2, 0x0E, {Byte(kOverclockSwitch, 1)}, {}, 0x0E},
      {"stored 0 with nothing in use", 2, 0x00, {}, {}, 0},
      {"mode 0 ignores the rule", 0, 0x0F, {}, {}, 0},
      {"mode 1 ignores the rule", 1, 0x0F, {Byte(kOverclockSwitch, 1)}, {}, 1},
  };
  for (const Case& c : cases) {
    Patches setup = c.setup;
    // Mode and custom value are added to a copy of the row's own patches, so that each row lists
    // only what sets it apart.
    setup.push_back(Byte(kPowerMgmtMode, c.mode));
    setup.push_back(Byte(kCustomEnhancedC1, c.custom));
    WithPolicy(setup, c.ocmr, [&](const CPU_POLICY* policy, sim::Platform&) {
      EXPECT_EQ(EnhancedC1Enable(policy), c.expected) << c.what;
    });
  }
}

// Any of four fields makes OverclockingActive answer 1, whatever value the field holds: a high
// byte of 0x80 in OcControlWord still gives 1. TurboRatioMode returns a nonzero stored mode as it
// is, and with 0 stored it follows OverclockingActive.
TEST(OverclockingAndTurboRatioMode, FollowTheOverclockingFieldsAndTheStoredMode) {
  struct Case {
    const char* what;
    Patches setup, ocmr;
    uint8_t overclocking, turboRatioMode;
  };
  const Case cases[] = {
      {"nothing set", {}, {}, 0, 0},
      {"OcControlWord low byte", {}, {Byte(kOcControlWord, 1)}, 1, 1},
      {"OcControlWord high byte", {}, {Byte(kOcControlWord + 1, 0x80)}, 1, 1},
      {"OcControlByte", {}, {Byte(kOcControlByte, 1)}, 1, 1},
      {"OcAltRatioSelect", {}, {Byte(kOcAltRatioSelect, 1)}, 1, 1},
      {"OverclockSwitch", {Byte(kOverclockSwitch, 1)}, {}, 1, 1},
      {"raw FlexRatio is no overclocking", {Byte(kFlexRatioRaw, 0x10)}, {}, 0, 0},
      {"stored mode 2 whatever the overclocking fields hold",
       {Byte(kTurboRatioModeSetting, 2), Byte(kOverclockSwitch, 1)},
       {Word(kOcControlWord, 0xFFFF), Byte(kOcControlByte, 1), Byte(kOcAltRatioSelect, 1)},
       1,
       2},
      {"stored mode 2 alone", {Byte(kTurboRatioModeSetting, 2)}, {}, 0, 2},
      {"stored mode 0xFF", {Byte(kTurboRatioModeSetting, 0xFF)}, {}, 0, 0xFF},
      {"stored mode 7", {Byte(kTurboRatioModeSetting, 7)}, {}, 0, 7},
  };
  for (const Case& c : cases) {
    WithPolicy(c.setup, c.ocmr, [&](const CPU_POLICY* policy, sim::Platform&) {
      // Both are asked of the same policy, so a row can show them parting: with mode 2 stored and
      // no overclocking field set they answer 0 and 2.
      EXPECT_EQ(OverclockingActive(policy), c.overclocking) << c.what;
      EXPECT_EQ(TurboRatioMode(policy), c.turboRatioMode) << c.what;
    });
  }
}

// A nonzero field is returned when the turbo-ratio mode is 0, or when it is 0xFF and none of
// OverclockSwitch, OcControlWord and OcControlByte is set. Otherwise the default is. With
// OcAltRatioSelect set and no mode stored, TurboRatioMode becomes 1 and the limit is 8000; with
// 0xFF stored the same field leaves it at 1200.
TEST(PowerLimitAccessors, TheFieldWhenNothingOverridesItElseTheDefault) {
  struct Case {
    const char* what;
    bool fields;  // the three fields hold 1200, 0x0123 and 0x0ABC, else 0
    Patches setup, ocmr;
    // One flag serves all three accessors, because they follow the same rule and differ only in
    // field and default.
    bool expectFields;
  };
  const Case cases[] = {
      {"fields 0 give the defaults", false, {}, {}, false},
      {"fields with turbo-ratio mode 0", true, {}, {}, true},
      {"turbo-ratio mode 1 stored", true, {Byte(kTurboRatioModeSetting, 1)}, {}, false},
      {"turbo-ratio mode 2 stored", true, {Byte(kTurboRatioModeSetting, 2)}, {}, false},
      {"turbo-ratio mode 3 stored", true, {Byte(kTurboRatioModeSetting, 3)}, {}, false},
      {"turbo-ratio mode 0xFF with nothing else", true, {Byte(kTurboRatioModeSetting, 0xFF)}, {}, true},
      {"turbo-ratio mode 0xFF with OverclockSwitch", true,
       {Byte(kTurboRatioModeSetting, 0xFF), Byte(kOverclockSwitch, 1)}, {}, false},
      {"turbo-ratio mode 0xFF with OcControlWord", true, {Byte(kTurboRatioModeSetting, 0xFF)},
       {Byte(kOcControlWord + 1, 1)}, false},
      {"turbo-ratio mode 0xFF with OcControlByte", true, {Byte(kTurboRatioModeSetting, 0xFF)},
       {Byte(kOcControlByte, 1)}, false},
      // OcAltRatioSelect is not one of the overriding fields, but it makes
      // the mode 1 when no mode is stored.
      {"turbo-ratio mode 0xFF with OcAltRatioSelect", true, {Byte(kTurboRatioModeSetting, 0xFF)},
       {Byte(kOcAltRatioSelect, 1)}, true},
      {"OcAltRatioSelect with no mode stored", true, {}, {Byte(kOcAltRatioSelect, 1)}, false},
      {"raw FlexRatio does not override", true, {Byte(kFlexRatioRaw, 0x10)}, {}, true},
  };
  for (const Case& c : cases) {
    Patches setup = c.setup;
    if (c.fields) {
      setup.push_back(Word(kPackagePowerLimit1, 1200));
      setup.push_back(Word(kPackagePowerLimit2, 0x0123));
      setup.push_back(Word(kPlane0CurrentLimit, 0x0ABC));
    }
    WithPolicy(setup, c.ocmr, [&](const CPU_POLICY* policy, sim::Platform&) {
      // The stored values differ from each other and from the defaults 8000 and 0x1FFF, so a
      // mixed-up field cannot pass.
      EXPECT_EQ(PackagePowerLimit1(policy), c.expectFields ? 1200 : 8000) << c.what;
      EXPECT_EQ(PackagePowerLimit2(policy), c.expectFields ? 0x0123 : 8000) << c.what;
      EXPECT_EQ(Plane0CurrentLimit(policy), c.expectFields ? 0x0ABC : 0x1FFF) << c.what;
    });
  }
  // A field is tested as a whole word: only its high byte set still counts.
  WithPolicy({Word(kPackagePowerLimit1, 0x0100), Word(kPackagePowerLimit2, 0x0200), Word(kPlane0CurrentLimit, 0x0300)},
             {}, [](const CPU_POLICY* policy, sim::Platform&) {
               // The low byte is 0 here, so an accessor that tested only that byte would take the
               // field for unset and answer 8000.
               EXPECT_EQ(PackagePowerLimit1(policy), 0x0100);
               EXPECT_EQ(PackagePowerLimit2(policy), 0x0200);
               EXPECT_EQ(Plane0CurrentLimit(policy), 0x0300);
             });
}

// A ratio above the maximum gives 0 and is not lowered to the maximum: 0x1A is returned, 0x1B
// becomes 0. The MSR value 0x30301a80 has larger bytes on both sides of the 0x1A, so a comparison
// with the wrong byte would let 0x1B through.
TEST(FlexRatio, OnlyARatioAtOrBelowTheCallersMaximumNonTurboRatioIsReturned) {
  struct Case {
    uint8_t raw;
    uint8_t expected;
  };
  // Maximum non-turbo ratio 0x1A in bits 15:8, other bytes set around it.
  const Case cases[] = {{0, 0}, {0x01, 0x01}, {0x19, 0x19}, {0x1A, 0x1A}, {0x1B, 0}, {0x80, 0}, {0xFF, 0}};
  for (const Case& c : cases) {
    WithPolicy(
        {Byte(kFlexRatioRaw, c.raw)}, {},
        [&](const CPU_POLICY* policy, sim::Platform&) {
          // The cast to int makes the message print the ratio as a number; a uint8_t would be
          // printed as a character.
          EXPECT_EQ(FlexRatio(policy), c.expected) << "raw flex ratio " << int{c.raw};
        },
        R"("msrs": {"0xce": "0x30301a80"})");
  }
}

TEST(FlexRatio, ReadsTheMsrOfTheProcessorThatAsks) {
  // Two packages, the BSP in the second: MSR 0xCE is a package register, and
  // only the BSP's copy decides.
  WithPolicy(
      {Byte(kFlexRatioRaw, 0x10)}, {},
      [](const CPU_POLICY* policy, sim::Platform& platform) {
        const uint32_t bsp = platform.Machine().bspIndex;
        // The pokes below use package 0 as the other one, so they mean something only if the BSP
        // is not processor 0.
        ASSERT_EQ(bsp, 1u);
        platform.Msrs().Poke(0, 0xCE, 0x0800);
        // The stored ratio is 16. The BSP's maximum is 32 here and the other package's is 8, so
        // reading the wrong copy would give 0.
        platform.Msrs().Poke(bsp, 0xCE, 0x2000);
        EXPECT_EQ(FlexRatio(policy), 0x10);
        platform.Msrs().Poke(0, 0xCE, 0x2000);
        platform.Msrs().Poke(bsp, 0xCE, 0x0800);
        // The policy is the one loaded before the pokes, yet the answer has changed: the MSR is
        // read at each call and not kept from loading.
        EXPECT_EQ(FlexRatio(policy), 0);
      },
      R"("topology": {"packages": 2, "bsp": 1})");
}
