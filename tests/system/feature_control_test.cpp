// Feature control (MSR 0x3A), the miscellaneous enables (MSR 0x1A0) and the
// BSP flag of family 0x206F0, each seen from whole boots of a four-processor
// machine (one package, two cores of two threads: APIC IDs 0 to 3) whose
// features and registers the cases change.
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>

#include "tests/support/mp_fixture.h"
#include "tests/support/whole_boot.h"

using testing_support::BootOnce;
using testing_support::Machine;
using testing_support::WrittenMsr;

namespace {

using Expected = testing_support::ExpectedMsr;
using testing_support::kNotWritten;

constexpr const char* kFourProcessors = R"("topology": {"coresPerPackage": 2, "threadsPerCore": 2})";

// Setup with virtualization (byte 0x36) on, or off.
constexpr const char* kVirtualizationOn = R"("variables": {"Setup": {"patches": {"0x36": "01"}}})";
constexpr const char* kVirtualizationOff = R"("variables": {"Setup": {"patches": {"0x36": "00"}}})";

sim::MachineDescription FourProcessors(const std::string& fields) {
  return Machine(std::string(kFourProcessors) + (fields.empty() ? "" : ", " + fields));
}

struct PerProcessorCase {
  const char* name;
  std::string fields;                 // further machine fields
  std::array<Expected, 4> expected;   // by APIC ID 0 to 3
};

void BootAndExpect(const PerProcessorCase& c, uint32_t msr) {
  SCOPED_TRACE(c.name);
  const testing_support::OneBoot run = BootOnce(FourProcessors(c.fields));
  const sim::BootRecord& boot = run.boot();
  ASSERT_TRUE(boot.Clean()) << boot.diagnosis;
  ASSERT_EQ(boot.processors.size(), 4u);
  for (const sim::ProcessorRecord& p : boot.processors)
    EXPECT_EQ(WrittenMsr(p, msr), c.expected.at(p.apicId)) << "APIC ID " << p.apicId << ", MSR 0x" << std::hex << msr;
}

// Family 0x206A0's CPUID 1 ECX (0x1FBAE3FF) with bit 5 (virtualization
// extensions) and bit 6 (safer mode) as each case needs them.
constexpr const char* kEcxNeither = "0x1fbae39f";
constexpr const char* kEcxSaferModeOnly = "0x1fbae3df";
constexpr const char* kEcxVirtualizationOnly = "0x1fbae3bf";

std::string Leaf1Ecx(const char* ecx, std::optional<uint32_t> apicId = std::nullopt) {
  std::string entry = std::string(R"({"leaf": 1, "ecx": ")") + ecx + "\"";
  if (apicId) entry += ", \"apicId\": " + std::to_string(*apicId);
  return entry + "}";
}

TEST(FeatureControl, IsLockedWithVirtualizationOnlyWhereEveryProcessorHasItAndTheUserWantsIt) {
  const std::array<Expected, 4> lockWithVmx{0x5, 0x5, 0x5, 0x5};
  const std::array<Expected, 4> lockOnly{0x1, 0x1, 0x1, 0x1};
  const std::array<Expected, 4> none{kNotWritten, kNotWritten, kNotWritten, kNotWritten};
  const PerProcessorCase cases[] = {
      {"virtualization everywhere and wanted", kVirtualizationOn, lockWithVmx},
      {"virtualization everywhere, not wanted", kVirtualizationOff, lockOnly},
      {"no policy: virtualization wanted", R"("variables": {"Setup": null})", lockWithVmx},
      {"locked already: no write, whatever the setting",
       std::string(kVirtualizationOn) + R"(, "msrs": {"0x3a": "0x1"})", none},
      {"locked already with virtualization off", std::string(kVirtualizationOn) + R"(, "msrs": {"0x3a": "0x3"})",
       none},
      // Bit 1 (virtualization inside SMX) is the firmware's before; it stays.
      {"bit 1 set, not locked", std::string(kVirtualizationOn) + R"(, "msrs": {"0x3a": "0x2"})",
       {0x7, 0x7, 0x7, 0x7}},
      {"neither extension on APIC ID 2: it never writes, the others lock without virtualization",
       std::string(kVirtualizationOn) + R"(, "cpuid": [)" + Leaf1Ecx(kEcxNeither, 2) + "]",
       {0x1, 0x1, kNotWritten, 0x1}},
      {"neither extension anywhere", std::string(kVirtualizationOn) + R"(, "cpuid": [)" + Leaf1Ecx(kEcxNeither) + "]",
       none},
      {"safer mode only, everywhere: locked without virtualization",
       std::string(kVirtualizationOn) + R"(, "cpuid": [)" + Leaf1Ecx(kEcxSaferModeOnly) + "]", lockOnly},
      {"safer mode only on APIC ID 1", std::string(kVirtualizationOn) + R"(, "cpuid": [)" +
                                           Leaf1Ecx(kEcxSaferModeOnly, 1) + "]",
       lockOnly},
      {"virtualization without safer mode", std::string(kVirtualizationOn) + R"(, "cpuid": [)" +
                                                Leaf1Ecx(kEcxVirtualizationOnly) + "]",
       lockWithVmx},
  };
  for (const PerProcessorCase& c : cases) BootAndExpect(c, 0x3A);
}

// MSR 0x1A0 from a reset value of 0 unless a case says otherwise: fast
// strings always; thermal control as the setting says; execute-disable turned
// off (bit 34) when the setting is 0 and every processor has it; enhanced
// performance-state control (bit 16) where CPUID 1 ECX bit 7 is set. Bits 34
// and 16 are only ever set.
TEST(MiscEnables, FollowTheSettingsAndTheFeaturesEveryProcessorHas) {
  const std::string reset0 = R"("msrs": {"0x1a0": "0x0"})";
  const std::string everyFeatureOn =
      R"("variables": {"Setup": {"patches": {"0x2d": "01", "0x3d": "01"}}})";
  const std::string thermalOnly = R"("variables": {"Setup": {"patches": {"0x2d": "00", "0x3d": "01"}}})";
  const std::string noPolicy = R"("variables": {"Setup": null})";
  auto all = [](uint64_t v) { return std::array<Expected, 4>{v, v, v, v}; };
  const PerProcessorCase cases[] = {
      {"no policy", reset0 + ", " + noPolicy, all(0x400010001)},
      {"no policy, the family's reset value", noPolicy, all(0x400850081)},
      {"execute-disable and thermal monitor on", reset0 + ", " + everyFeatureOn, all(0x10009)},
      {"thermal monitor on, execute-disable off", reset0 + ", " + thermalOnly, all(0x400010009)},
      {"bit 34 set at reset stays with execute-disable on",
       R"("msrs": {"0x1a0": "0x400000008"}, )" + everyFeatureOn, all(0x400010009)},
      {"no performance-state control: bit 16 left clear",
       reset0 + ", " + noPolicy + R"(, "cpuid": [{"leaf": 1, "ecx": "0x1fbae37f"}])", all(0x400000001)},
      {"no performance-state control: bit 16 set at reset stays",
       R"("msrs": {"0x1a0": "0x10000"}, )" + noPolicy + R"(, "cpuid": [{"leaf": 1, "ecx": "0x1fbae37f"}])",
       all(0x400010001)},
      {"no execute-disable anywhere: bit 34 left clear",
       reset0 + ", " + noPolicy + R"(, "cpuid": [{"leaf": "0x80000001", "edx": "0x28000800"}])", all(0x10001)},
      {"no execute-disable on APIC ID 3: bit 34 left clear on all",
       reset0 + ", " + noPolicy + R"(, "cpuid": [{"leaf": "0x80000001", "edx": "0x28000800", "apicId": 3}])",
       all(0x10001)},
  };
  for (const PerProcessorCase& c : cases) BootAndExpect(c, 0x1A0);
}

// On family 0x206F0 the BSP flag (MSR 0x1B bit 8) ends with processor 0, or
// with the processor that booted when it stays the BSP: it must never run
// without the flag. The booting processor is APIC ID 2 (processor 2).
TEST(BspFlag, OnFamily206F0StaysWithProcessor0OrTheProcessorThatRemainsTheBsp) {
  struct Case {
    const char* name;
    const char* signature;
    const char* cpuid;  // the "cpuid" field
    uint32_t finalBsp;  // APIC ID of the only processor with the flag
  };
  // CPUID 0x80000001 ECX 0 on APIC ID 2 makes it the processor with the
  // fewest features, which the BSP choice keeps in the role.
  const char* leastFeatured2 = R"([{"leaf": "0x80000001", "ecx": 0, "apicId": 2}])";
  const Case cases[] = {
      {"equal features: the role moves to processor 0", "0x206f2", "[]", 0},
      {"the booting processor has the fewest features and stays the BSP", "0x206f2", leastFeatured2, 2},
      {"another family, the same machine", "0x206a7", leastFeatured2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const testing_support::OneBoot run = BootOnce(Machine(
        std::string(R"("signature": ")") + c.signature +
        R"(", "topology": {"coresPerPackage": 2, "threadsPerCore": 2, "bspApicId": 2}, "cpuid": )" + c.cpuid));
    const sim::BootRecord& boot = run.boot();
    ASSERT_TRUE(boot.Clean()) << boot.diagnosis;
    EXPECT_EQ(boot.finalBspApicId, c.finalBsp);
    for (const sim::ProcessorRecord& p : boot.processors) EXPECT_EQ(p.bsp, p.apicId == c.finalBsp) << p.apicId;
  }
}

}  // namespace
