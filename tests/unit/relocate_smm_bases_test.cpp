// The SMM step on the BSP alone: what it hands on, and what it does when
// the HOB, the pool or CPU_INFO_HOB is missing.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "entry/cpu_init_context.h"
#include "platform/cpu_smm_bases_hob.h"
#include "platform/module_guids.h"
#include "smm/smm_relocation.h"
#include "tests/support/sim_fixture.h"

namespace {

constexpr uint32_t kSmramBase = 0x7F000000;  // from the register's default 0x7C000000

struct Code {
  uint32_t value, instance;
  bool operator==(const Code&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Code& c) {
  return os << std::hex << "{0x" << c.value << ", " << c.instance << "}";
}

std::vector<Code> Codes(sim::Platform& platform) {
  std::vector<Code> codes;
  for (const auto& c : platform.Pei().StatusCodes()) codes.push_back({c.value, c.instance});
  return codes;
}

// The bytes of the CPU_SMM_BASES_HOB of the list, if there is one.
std::optional<std::vector<uint8_t>> SmmBasesHob(sim::Platform& platform) {
  const std::vector<uint8_t> list = platform.Pei().HobListBytes();
  for (size_t at = 0; at + 8 <= list.size();) {
    uint16_t type, length;
    std::memcpy(&type, &list[at], 2);
    std::memcpy(&length, &list[at + 2], 2);
    if (type == 0xFFFF || length == 0) break;
    if (type == 4 && std::memcmp(&list[at + 8], &gCpuSmmBasesHobGuid, 16) == 0)
      return std::vector<uint8_t>(list.begin() + at, list.begin() + at + length);
    at += length;
  }
  return std::nullopt;
}

void FillLowMemory(uint8_t* low) {
  for (uint32_t i = 0; i < 0x90; ++i) low[0x38000 + i] = static_cast<uint8_t>(0x5C ^ i);
  for (uint32_t i = 0; i < 0x400; ++i) low[0x3FC00 + i] = static_cast<uint8_t>(0xA3 ^ i);
}
bool LowMemoryAsFilled(const uint8_t* low) {
  for (uint32_t i = 0; i < 0x90; ++i)
    if (low[0x38000 + i] != static_cast<uint8_t>(0x5C ^ i)) return false;
  for (uint32_t i = 0; i < 0x400; ++i)
    if (low[0x3FC00 + i] != static_cast<uint8_t>(0xA3 ^ i)) return false;
  return true;
}

}  // namespace

// The BSP alone: the progress code, the four SMRAM fields, and the HOB for
// one processor.
TEST(RelocateSmmBases, OneProcessorFillsTheSmramFieldsAndPublishesThePlan) {
  testing_support::RunOnBootProcessor(testing_support::OneProcessorMachine(), [](sim::Platform& platform) {
    CPU_INFO_HOB info;
    std::memset(&info, 0x5A, sizeof(info));
    CPU_INIT_CONTEXT init{};
    RelocateSmmBases(platform.Pei().ServicesPointer(), nullptr, nullptr, &init, &info);
    EXPECT_EQ(Codes(platform), (std::vector<Code>{{0x11008, 0}}));
    EXPECT_EQ(+info.SmramKind, 2u);
    EXPECT_EQ(+info.SmramBase, kSmramBase);
    EXPECT_EQ(+info.SmramBaseHigh, 0u);
    EXPECT_EQ(+info.SmramSize, 0x800000u);
    EXPECT_EQ(+info.CpuCount, 0x5A) << "nothing else of the HOB is written";
    const auto hob = SmmBasesHob(platform);
    ASSERT_TRUE(hob.has_value());
    ASSERT_EQ(hob->size(), 0x38u);
    CPU_SMM_BASES_HOB fixed;
    std::memcpy(&fixed, hob->data(), sizeof(fixed));
    EXPECT_EQ(+fixed.SmramBase, kSmramBase);
    EXPECT_EQ(+fixed.FreeSmramBase, kSmramBase + 0x8000);
    EXPECT_EQ(+fixed.FreeSmramSize, 0x3F8000u);
    EXPECT_EQ(+fixed.NumberOfCpus, 1);
    uint32_t smbase;
    std::memcpy(&smbase, hob->data() + 0x34, 4);
    EXPECT_EQ(smbase, kSmramBase - 0x8000);
  });
}

// A HOB that cannot be created is reported as such, and nothing is written
// for it; a missing CPU_INFO_HOB is passed over. Neither stops the step.
TEST(RelocateSmmBases, AMissingHobIsReportedAndTheStepGoesOn) {
  auto machine = testing_support::OneProcessorMachine("0x206a7", R"("serviceFailures": [{"service": "CreateHob"}])");
  testing_support::RunOnBootProcessor(machine, [](sim::Platform& platform) {
    const std::vector<uint8_t> listBefore = platform.Pei().HobListBytes();
    CPU_INFO_HOB info{};
    CPU_INIT_CONTEXT init{};
    RelocateSmmBases(platform.Pei().ServicesPointer(), nullptr, nullptr, &init, &info);
    EXPECT_EQ(Codes(platform), (std::vector<Code>{{0x11008, 0}, {0x03038009, 4}}));
    EXPECT_EQ(+info.SmramBase, kSmramBase);
    EXPECT_EQ(platform.Pei().HobListBytes(), listBefore);
  });
  testing_support::RunOnBootProcessor(testing_support::OneProcessorMachine(), [](sim::Platform& platform) {
    CPU_INIT_CONTEXT init{};
    RelocateSmmBases(platform.Pei().ServicesPointer(), nullptr, nullptr, &init, nullptr);
    EXPECT_EQ(Codes(platform), (std::vector<Code>{{0x11008, 0}}));
    EXPECT_TRUE(SmmBasesHob(platform).has_value());
  });
}

// On an S3 resume with resume data, a pool that cannot hold the borrowed
// bytes keeps the processors where they are: nothing at 0x38000 or 0x3FC00
// is touched and no SMI is sent (one would run whatever lies there). The
// plan is still handed on.
TEST(RelocateSmmBases, WithoutTheSaveBufferNoProcessorIsRelocated) {
  auto machine = testing_support::OneProcessorMachine("0x206a7", R"("serviceFailures": [{"service": "AllocatePool"}])");
  testing_support::RunOnBootProcessor(
      machine,
      [](sim::Platform& platform) {
        FillLowMemory(platform.Memory().Low());
        CPU_INFO_HOB info{};
        CPU_INIT_CONTEXT init{};
        init.BootMode = 0x11;
        init.S3ResumeData = 0x00345000;
        RelocateSmmBases(platform.Pei().ServicesPointer(), nullptr, nullptr, &init, &info);
        EXPECT_EQ(Codes(platform), (std::vector<Code>{{0x11008, 0}, {0x03038009, 3}}));
        EXPECT_TRUE(LowMemoryAsFilled(platform.Memory().Low()));
        EXPECT_TRUE(SmmBasesHob(platform).has_value());
        EXPECT_TRUE(platform.MsrWrites().empty());
      },
      0x11);
}
