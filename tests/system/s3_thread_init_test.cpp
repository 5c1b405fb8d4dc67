// What the per-thread set-up does for an S3 resume: every processor loads the
// halting exception table the entry built, and turns machine-check
// exceptions on (CR4 bit 6) when the resume carries its data and every
// processor has machine checks.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <map>
#include <string>

#include "entry/module_entry.h"
#include "sim/platform/boot_runner.h"
#include "tests/support/mp_fixture.h"
#include "tests/support/sim_fixture.h"
#include "tests/support/whole_boot.h"

using testing_support::Machine;

namespace {

constexpr uint32_t kBootOnS3Resume = 0x11;
constexpr uint32_t kCr4MachineCheck = 1u << 6;
constexpr const char* kFourProcessors = R"("topology": {"coresPerPackage": 2, "threadsPerCore": 2})";

uint16_t LimitOf(const std::array<uint8_t, 6>& idtr) { return static_cast<uint16_t>(idtr[0] | idtr[1] << 8); }
uint32_t BaseOf(const std::array<uint8_t, 6>& idtr) {
  uint32_t base = 0;
  std::memcpy(&base, idtr.data() + 2, 4);
  return base;
}

// Runs the entry on `machine` and hands `inspect` what every processor ended
// with, while the module's memory is still there, and every processor's
// IDTR from before the entry ran, by APIC ID.
void RunEntry(const sim::MachineDescription& machine, uint32_t bootMode,
              const std::function<void(sim::Platform&, const sim::BootRecord&,
                                       const std::map<uint32_t, std::array<uint8_t, 6>>&)>& inspect) {
  testing_support::RunOnBootProcessor(
      machine,
      [&](sim::Platform& platform) {
        std::map<uint32_t, std::array<uint8_t, 6>> before;
        for (const auto& cpu : platform.Processors()) before[cpu->described.apicId] = cpu->idtr;
        ASSERT_EQ(_ModuleEntryPoint(nullptr, platform.Pei().ServicesPointer()), 0u);
        sim::BootRecord boot;
        sim::Collect(platform, boot);
        ASSERT_TRUE(boot.msrFaults.empty() && boot.faults.empty());
        ASSERT_EQ(boot.processors.size(), machine.processors.size());
        inspect(platform, boot, before);
      },
      bootMode);
}

TEST(S3ThreadInit, EveryProcessorLoadsTheHaltingExceptionTableTheEntryBuilt) {
  const sim::MachineDescription machine = Machine(kFourProcessors);
  RunEntry(machine, kBootOnS3Resume, [&](sim::Platform& platform, const sim::BootRecord& boot, const auto&) {
    const std::array<uint8_t, 6> idtr = boot.processors[0].idtr;
    EXPECT_EQ(LimitOf(idtr), 19 * 8 - 1);  // 19 gates of 8 bytes
    for (const sim::ProcessorRecord& p : boot.processors) EXPECT_EQ(p.idtr, idtr) << "APIC ID " << p.apicId;

    // Each gate a 32-bit interrupt gate in the module's code segment, to a
    // stub that puts its vector in AL and halts for good.
    const uint16_t codeSegment = platform.Processors().at(machine.bspIndex)->codeSegment;
    const auto* gates = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(BaseOf(idtr)));
    for (uint32_t vector = 0; vector < 19; ++vector) {
      SCOPED_TRACE("vector " + std::to_string(vector));
      uint16_t words[4];
      std::memcpy(words, gates + 8 * vector, 8);
      EXPECT_EQ(words[1], codeSegment);
      EXPECT_EQ(words[2], 0x8E00);
      const uint32_t handler = words[0] | uint32_t{words[3]} << 16;
      const std::array<uint8_t, 6> expected{0xB0, static_cast<uint8_t>(vector), 0xFA, 0xF4, 0xEB, 0xFC};
      std::array<uint8_t, 6> stub{};
      std::memcpy(stub.data(), reinterpret_cast<const void*>(static_cast<uintptr_t>(handler)), 6);
      EXPECT_EQ(stub, expected);
    }
  });
}

TEST(S3ThreadInit, ANormalBootLeavesEveryIdtrAsItWas) {
  RunEntry(Machine(kFourProcessors), 0, [&](sim::Platform&, const sim::BootRecord& boot, const auto& before) {
    for (const sim::ProcessorRecord& p : boot.processors)
      EXPECT_EQ(p.idtr, before.at(p.apicId)) << "APIC ID " << p.apicId;
  });
}

TEST(S3ThreadInit, MachineCheckExceptionsOnlyWithResumeDataAndMachineChecksEverywhere) {
  struct Case {
    const char* name;
    const char* bootMode;
    const char* resumeData;  // the CpuS3Resume variable
    const char* cpuid;       // the "cpuid" field
    bool machineCheckInCr4;
  };
  // CPUID 1 EDX 0xBFEBBFFF lacks bit 14, the machine-check architecture.
  const Case cases[] = {
      {"S3 resume with its data", "s3", R"("0x00345000")", "[]", true},
      {"S3 resume without the variable", "s3", "null", "[]", false},
      {"S3 resume whose data is 0", "s3", "0", "[]", false},
      {"normal boot with the variable", "normal", R"("0x00345000")", "[]", false},
      {"no machine-check architecture anywhere", "s3", R"("0x00345000")", R"([{"leaf": 1, "edx": "0xbfebbfff"}])",
       false},
      {"no machine-check exception on APIC ID 1", "s3", R"("0x00345000")",
       R"([{"leaf": 1, "edx": "0xbfebfb7f", "apicId": 1}])", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const testing_support::OneBoot run = testing_support::BootOnce(
        Machine(std::string(kFourProcessors) + R"(, "bootMode": ")" + c.bootMode +
                R"(", "variables": {"CpuS3Resume": )" + c.resumeData + R"(}, "cpuid": )" + c.cpuid));
    const sim::BootRecord& boot = run.boot();
    ASSERT_TRUE(boot.Clean()) << boot.diagnosis;
    ASSERT_EQ(boot.processors.size(), 4u);
    for (const sim::ProcessorRecord& p : boot.processors)
      EXPECT_EQ((p.cr4 & kCr4MachineCheck) != 0, c.machineCheckInCr4) << "APIC ID " << p.apicId;
  }
}

}  // namespace
