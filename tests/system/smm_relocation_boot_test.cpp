// The module's SMBASE relocation on simulated processors: on an S3 resume
// every processor, one after the other, takes an SMI through its own
// interrupt command register, runs the module's stub at 0x38000 and leaves
// SMM with the SMBASE the CPU_SMM_BASES_HOB plans for it; SMRR is written in
// SMM, the package range pair of every core outside it, and locked.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "entry/cpu_init_context.h"
#include "mp/mp_services.h"
#include "platform/cpu_info_hob.h"
#include "sim/report/hob_decoder.h"
#include "smm/smm_relocation.h"
#include "tests/support/mp_fixture.h"

using testing_support::Machine;
using testing_support::MpRun;
using testing_support::WithNumberedProcessors;

namespace {

constexpr uint32_t S = 0x7F000000;

std::vector<uint32_t> PlannedSmbases(sim::Platform& platform) {
  std::vector<uint32_t> plan;
  const nlohmann::json hobs = sim::DecodeHobList(platform.Pei().HobListBytes(), platform.Pei().HobListAddress());
  for (const nlohmann::json& h : hobs)
    if (h["decoded"]["kind"] == "CPU_SMM_BASES_HOB")
      for (const nlohmann::json& b : h["decoded"]["smBase"]) plan.push_back(std::stoul(b.get<std::string>(), nullptr, 16));
  return plan;
}

TEST(SmmRelocationBoot, EveryProcessorLeavesSmmWithItsPlannedSmbase) {
  const char* machines[] = {
      R"("signature": "0x206d7", "topology": {"packages": 2, "coresPerPackage": 2, "threadsPerCore": 2, "bsp": 5})",
      R"("signature": "0x206a7", "x2apicAtReset": true, "topology": {"coresPerPackage": 2, "threadsPerCore": 2})"};
  for (const char* machine : machines) {
    SCOPED_TRACE(machine);
    const sim::MachineDescription description = Machine(machine);
    WithNumberedProcessors(description, [&](MpRun& run) {
      sim::Platform& platform = run.platform;
      uint8_t* low = platform.Memory().Low();
      for (uint32_t i = 0; i < 0x90; ++i) low[0x38000 + i] = static_cast<uint8_t>(0x3C ^ i);
      CPU_INFO_HOB info{};
      CPU_INIT_CONTEXT init{};
      init.BootMode = 0x11;
      init.S3ResumeData = sim::kDefaultSavedMtrrTableAddress;
      RelocateSmmBases(run.services, run.stall, run.context, &init, &info);

      const std::vector<uint32_t> plan = PlannedSmbases(platform);
      ASSERT_EQ(plan.size(), platform.Processors().size());
      const uint32_t bsp = MpGetBspIndex(run.context);
      for (auto& cpu : platform.Processors()) {
        const uint32_t number = cpu->moduleNumber >= 0 ? static_cast<uint32_t>(cpu->moduleNumber) : bsp;
        SCOPED_TRACE("APIC ID " + std::to_string(cpu->described.apicId) + ", number " + std::to_string(number));
        EXPECT_EQ(cpu->smbase, plan[number]);
        const auto entries = platform.Smm().Entries(cpu->index);
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].smbase, 0x30000u);
        EXPECT_EQ(entries[0].smbaseAfter, plan[number]);
        EXPECT_TRUE(entries[0].resumed);
        // Its new SMBASE + 0x8004 holds the stub's mark.
        uint32_t mark;
        std::memcpy(&mark, platform.Memory().Map(plan[number] + 0x8004, 4), 4);
        EXPECT_EQ(mark, 1u);
        EXPECT_EQ(platform.Msrs().Peek(cpu->index, 0x1F2), uint64_t{S | 6});
        EXPECT_EQ(platform.Msrs().Peek(cpu->index, 0x1F3), 0xFF800800u);
        if (description.family == 0x206D0) {
          const uint64_t base = cpu->described.package == 0 ? S + 0x600000 : S + 0x700000;
          EXPECT_EQ(platform.Msrs().Peek(cpu->index, 0x1F4), base | 6);
          EXPECT_EQ(platform.Msrs().Peek(cpu->index, 0x1F5).value_or(0) & 0x400, 0x400u) << "locked";
        }
      }
      // The SMRAM clearing ran once; the borrowed low memory is given back.
      for (uint32_t i = 0; i < 0x90; ++i) ASSERT_EQ(low[0x38000 + i], static_cast<uint8_t>(0x3C ^ i)) << i;
      EXPECT_TRUE(platform.Msrs().Faults().empty());
      EXPECT_TRUE(platform.Faults().empty());
    });
  }
}

}  // namespace
