// The SMM step of normal boots: CPU_SMM_BASES_HOB byte for byte, the SMRAM
// fields of CPU_INFO_HOB, the progress code in its place, and nothing of the
// relocation (no stub at 0x38000, no save state at 0x3FC00, no SMM range
// register written).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "entry/module_entry.h"
#include "platform/cpu_smm_bases_hob.h"
#include "sim/machine/presets.h"
#include "sim/report/report.h"
#include "tests/support/handoff_view.h"
#include "tests/support/mp_fixture.h"
#include "tests/support/sim_fixture.h"

using testing_support::CodesWithValue;
using testing_support::CpuInfoHeader;
using testing_support::CpuInfoHobOf;
using testing_support::HobView;
using testing_support::Machine;
using testing_support::SmmBasesHobOf;
using testing_support::Value;

namespace {

constexpr uint32_t kApInit = 0x00011007;
constexpr uint32_t kSmmInit = 0x00011008;

sim::BootRecord NormalBoot(const sim::MachineDescription& machine) {
  sim::BootOptions options;
  options.bootModes = {0};
  sim::SequenceResult result = sim::RunBootSequence(machine, options);
  EXPECT_EQ(result.boots.size(), 1u);
  return result.boots.at(0);
}

std::vector<uint8_t> Bytes(const std::string& hex) {
  std::vector<uint8_t> bytes;
  std::string digits;
  for (char c : hex)
    if (c != ' ') digits += c;
  for (size_t i = 0; i + 1 < digits.size(); i += 2)
    bytes.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  return bytes;
}

uint32_t U32(const std::vector<uint8_t>& bytes, size_t at) {
  uint32_t v;
  std::memcpy(&v, bytes.data() + at, 4);
  return v;
}

// The SMBASE of processor p when the BSP is processor 0: the BSP's entry
// point at S, 30 APs 0x400 apart after it, then blocks of 31 from S + 0x7800,
// each 0xF800 long.
uint32_t SmbaseWithBsp0(uint32_t s, uint32_t p) {
  if (p == 0) return s - 0x8000;
  if (p <= 30) return s - 0x8000 + p * 0x400;
  const uint32_t block = (p - 31) / 31, slot = (p - 31) % 31;
  return s + 0x7800 + block * 0xF800 + slot * 0x400;
}

// S: bits 31:26 of the chipset's register plus 0x03000000.
uint32_t SmramBaseOf(const sim::MachineDescription& machine) {
  return (machine.smramBaseRegister & 0xFC000000u) + 0x03000000u;
}

bool WritesAnSmmRangeRegister(const sim::BootRecord& boot) {
  return std::any_of(boot.msrWrites.begin(), boot.msrWrites.end(),
                     [](const sim::MsrWriteRecord& w) { return w.index >= 0x1F2 && w.index <= 0x1F5; });
}

}  // namespace

// Two processors, SMRAM at 0x7F000000 (the register's default 0x7C000000).
TEST(SmmBasesHob, TwoProcessorsByteForByte) {
  const sim::BootRecord boot = NormalBoot(Machine(R"("topology": {"coresPerPackage": 2})"));
  ASSERT_TRUE(boot.Clean()) << boot.diagnosis;
  const auto hob = SmmBasesHobOf(boot);
  ASSERT_TRUE(hob.has_value());
  const std::vector<uint8_t> expected = Bytes(
      "0400 4000 00000000"                          // GUID extension, 0x3C bytes rounded up to 8
      "f5bf1bab 5526 784e b442 0d264844b428"        // the GUID
      "0000007f 00008000"                           // SMRAM: 0x7F000000, 8 MB
      "0084007f 007c3f00"                           // free from 0x7F008400, 0x3F7C00 bytes
      "0000407f 00004000"                           // the reserved region: 0x7F400000, 4 MB
      "0200 0000"                                   // two processors, the BSP 0
      "0080ff7e 0084ff7e"                           // SMBASEs 0x7EFF8000, 0x7EFF8400
      "5a5a5a5a");                                  // the rounding, as the foundation left it
  EXPECT_EQ(sim::HexBytes(hob->bytes.data(), hob->bytes.size()), sim::HexBytes(expected.data(), expected.size()));
}

// Every preset booted normally: the HOB for all its processors with the
// length asked for, the SMRAM fields of CPU_INFO_HOB, one progress code,
// the last of the boot, and no SMM range register written.
TEST(SmmBasesHob, EveryPresetPublishesThePlanOfItsProcessors) {
  for (const std::string& name : testing_support::PresetNames()) {
    SCOPED_TRACE(name);
    const sim::MachineDescription machine = sim::LoadPreset(name);
    const sim::BootRecord boot = NormalBoot(machine);
    ASSERT_TRUE(boot.Clean()) << boot.diagnosis;
    const uint32_t count = static_cast<uint32_t>(machine.processors.size());
    const uint32_t s = SmramBaseOf(machine);

    const auto hob = SmmBasesHobOf(boot);
    ASSERT_TRUE(hob.has_value());
    const uint32_t asked = 0x34 + 4 * count;
    EXPECT_EQ(hob->bytes.size(), (asked + 7) & ~7u);
    EXPECT_TRUE(std::any_of(boot.serviceCalls.begin(), boot.serviceCalls.end(), [&](const sim::ServiceCallRecord& c) {
      return c.service == "CreateHob" && c.detail == "type 4 length " + std::to_string(asked);
    }));
    CPU_SMM_BASES_HOB fixed;
    std::memcpy(&fixed, hob->bytes.data(), sizeof(fixed));
    EXPECT_EQ(Value(fixed.SmramBase), s);
    EXPECT_EQ(Value(fixed.SmramSize), 0x800000u);
    EXPECT_EQ(Value(fixed.ReservedRegionBase), s + 0x400000);
    EXPECT_EQ(Value(fixed.ReservedRegionSize), 0x400000u);
    EXPECT_EQ(Value(fixed.NumberOfCpus), count);
    EXPECT_EQ(Value(fixed.BspCpuNumber), 0u);
    uint32_t highest = 0;
    for (uint32_t p = 0; p < count; ++p) {
      EXPECT_EQ(U32(hob->bytes, 0x34 + 4 * p), SmbaseWithBsp0(s, p)) << "processor " << p;
      highest = std::max(highest, SmbaseWithBsp0(s, p));
    }
    EXPECT_EQ(Value(fixed.FreeSmramBase), highest + 0x10000);
    EXPECT_EQ(Value(fixed.FreeSmramSize), s + 0x400000 - (highest + 0x10000));

    const auto info = CpuInfoHobOf(boot);
    ASSERT_TRUE(info.has_value());
    const CPU_INFO_HOB header = CpuInfoHeader(*info);
    EXPECT_EQ(Value(header.SmramKind), 2u);
    EXPECT_EQ(Value(header.SmramBase), s);
    EXPECT_EQ(Value(header.SmramBaseHigh), 0u);
    EXPECT_EQ(Value(header.SmramSize), 0x800000u);

    ASSERT_EQ(CodesWithValue(boot, kSmmInit).size(), 1u);
    EXPECT_EQ(boot.statusCodes.back().value, kSmmInit);
    EXPECT_EQ(boot.statusCodes.back().type, 1u);
    EXPECT_EQ(boot.statusCodes.back().instance, 0u);
    ASSERT_EQ(CodesWithValue(boot, kApInit).size(), 1u);
    EXPECT_LE(CodesWithValue(boot, kApInit)[0].virtualTimeUs, boot.statusCodes.back().virtualTimeUs);
    EXPECT_FALSE(WritesAnSmmRangeRegister(boot));
  }
}

// The plan is made for the BSP the choice ended with: the processor with
// the fewest features, here number 3 of 4, enters at S; the three before it
// take the first slots.
TEST(SmmBasesHob, ThePlanFollowsTheBspTheChoiceMade) {
  const sim::MachineDescription machine =
      Machine(R"("topology": {"coresPerPackage": 4}, "cpuid": [{"leaf": "0x80000001", "ecx": 0, "apicId": 3}])");
  const sim::BootRecord boot = NormalBoot(machine);
  ASSERT_TRUE(boot.Clean()) << boot.diagnosis;
  ASSERT_EQ(boot.finalBspApicId, 3u);
  const auto hob = SmmBasesHobOf(boot);
  ASSERT_TRUE(hob.has_value());
  const uint32_t s = SmramBaseOf(machine);
  CPU_SMM_BASES_HOB fixed;
  std::memcpy(&fixed, hob->bytes.data(), sizeof(fixed));
  EXPECT_EQ(Value(fixed.BspCpuNumber), 3u);
  EXPECT_EQ(U32(hob->bytes, 0x34), s - 0x7C00);
  EXPECT_EQ(U32(hob->bytes, 0x38), s - 0x7800);
  EXPECT_EQ(U32(hob->bytes, 0x3C), s - 0x7400);
  EXPECT_EQ(U32(hob->bytes, 0x40), s - 0x8000);
  EXPECT_EQ(Value(fixed.FreeSmramBase), s + 0x8C00);
}

// A normal boot borrows nothing for SMM: the bytes at 0x38000 and 0x3FC00
// stay as they were, and neither SMRR nor the package range registers are
// written, even on a processor that has both.
TEST(SmmBasesHob, ANormalBootLeavesTheRelocationAreasAndRangeRegistersAlone) {
  const sim::MachineDescription machine =
      Machine(R"("topology": {"coresPerPackage": 2, "threadsPerCore": 2}, "msrs": {"0xfe": "0x1d0a", "0x1f4": "0", "0x1f5": "0"})");
  testing_support::RunOnBootProcessor(machine, [&](sim::Platform& platform) {
    uint8_t* low = platform.Memory().Low();
    for (uint32_t i = 0; i < 0x90; ++i) low[0x38000 + i] = static_cast<uint8_t>(0x3C + i);
    for (uint32_t i = 0; i < 0x400; ++i) low[0x3FC00 + i] = static_cast<uint8_t>(i ^ 0x96);
    const std::vector<uint8_t> stubBefore(low + 0x38000, low + 0x38090);
    const std::vector<uint8_t> saveStateBefore(low + 0x3FC00, low + 0x40000);

    ASSERT_EQ(_ModuleEntryPoint(nullptr, platform.Pei().ServicesPointer()), 0u);
    sim::BootRecord boot;
    sim::Collect(platform, boot);
    ASSERT_TRUE(boot.msrFaults.empty() && boot.faults.empty());

    EXPECT_EQ(std::vector<uint8_t>(low + 0x38000, low + 0x38090), stubBefore);
    EXPECT_EQ(std::vector<uint8_t>(low + 0x3FC00, low + 0x40000), saveStateBefore);
    EXPECT_FALSE(WritesAnSmmRangeRegister(boot));
    EXPECT_EQ(CodesWithValue(boot, kSmmInit).size(), 1u);
    EXPECT_TRUE(SmmBasesHobOf(boot).has_value());
  });
}
