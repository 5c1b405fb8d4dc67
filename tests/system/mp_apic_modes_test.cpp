// The local APIC modes the MP services leave the processors in, on machines
// whose earlier firmware or whose processors do not start in the mode the
// module would pick: no step may make an APIC transition the architecture
// refuses, and every step uses the mode the processor is in now.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arch/access.h"
#include "lib/cpu_queries.h"
#include "lib/register_access.h"
#include "mp/mp_services.h"
#include "platform/module_guids.h"
#include "sim/platform/boot_runner.h"
#include "tests/support/mp_fixture.h"
#include "tests/support/sim_fixture.h"

using testing_support::Machine;
using testing_support::MpRun;
using testing_support::ProcessorWithApicId;
using testing_support::WithNumberedProcessors;

namespace {

std::string Topology(const std::string& ids, uint32_t bspApicId) {
  return R"("topology": {"apicIds": )" + ids + R"(, "threadsPerCore": 1, "coresPerPackage": 255, "bspApicId": )" +
         std::to_string(bspApicId) + "}";
}

// What the platform refused during the boot, as one readable list.
std::string Refusals(sim::Platform& platform) {
  std::string all;
  for (const auto& f : platform.Faults()) all += f.kind + " " + f.detail + "\n";
  for (const auto& f : platform.Msrs().Faults()) all += "msr " + std::to_string(f.index) + " " + f.reason + "\n";
  return all;
}

// The entry's local APIC step.
void ProgramEveryLocalApic(MP_SERVICES_CONTEXT* mp) {
  MpRunOnAllCpus(mp, kTrue, kFalse, kTrue, ProgramLocalApic, MpLocalApicsWantX2Apic(mp));
}

void ExpectProgrammedIn(sim::Platform& platform, const std::vector<uint32_t>& ids, uint32_t bspApicId, bool x2) {
  for (uint32_t id : ids) {
    sim::SimProcessor& cpu = ProcessorWithApicId(platform, id);
    uint64_t base = platform.Msrs().Peek(cpu.index, 0x1B).value_or(0);
    const bool bsp = (base & 0x100) != 0;
    EXPECT_EQ((base & 0x400) != 0, x2) << "APIC ID " << id;
    EXPECT_EQ(bsp, id == bspApicId) << "APIC ID " << id;
    EXPECT_EQ(cpu.lapic[0xF0 / 4] & 0x1FF, 0x10Fu) << "APIC ID " << id;
    EXPECT_EQ(cpu.lapic[0x360 / 4] & 0x1FFFF, bsp ? 0x400u : 0x10000u) << "APIC ID " << id;
    EXPECT_EQ(cpu.lapic[0x350 / 4] & 0x1FFFF, bsp && !x2 ? 0x700u : 0x10000u) << "APIC ID " << id;
  }
}

}  // namespace

TEST(ApicModes, X2ApicLeftOnByEarlierFirmwareStaysOnEvenWithSmallApicIds) {
  // Every APIC ID fits xAPIC mode, but the processors already run in x2APIC
  // mode: going straight back would be refused.
  auto machine = Machine(R"("x2apicAtReset": true, )" + Topology("[0, 1, 2, 3]", 2));
  auto result = sim::RunBootSequence(machine, sim::BootOptions{});
  const sim::BootRecord& boot = result.boots.at(0);
  ASSERT_TRUE(boot.Clean()) << boot.diagnosis;
  for (const auto& p : boot.processors) {
    EXPECT_TRUE(p.x2apic) << "APIC ID " << p.apicId;
    EXPECT_EQ(p.svr & 0x1FF, 0x10Fu);
    EXPECT_EQ(p.lint0, 0x10000u);
    EXPECT_EQ(p.lint1, p.bsp ? 0x400u : 0x10000u);
  }
  // Legacy interrupts reach the BSP through the I/O APIC in x2APIC mode: the
  // final one, processor 0, to which the BSP choice moved the role.
  EXPECT_EQ(boot.ioApic.registers[0x10], 0x700u);
  EXPECT_TRUE(boot.ioApic.written[0x11]);
  EXPECT_EQ(boot.ioApic.registers[0x11], 0u);
  for (const auto& p : boot.processors) EXPECT_EQ(p.bsp, p.apicId == 0) << "APIC ID " << p.apicId;
}

TEST(ApicModes, OnlyTheBspInX2ApicModeNumbersEveryApInItsOwnMode) {
  const std::vector<uint32_t> ids = {0, 1, 2, 3, 4};
  testing_support::RunOnBootProcessor(Machine(Topology("[0, 1, 2, 3, 4]", 3)), [&](sim::Platform& platform) {
    // The earlier firmware left only the BSP in x2APIC mode.
    MsrAndThenOr(0x1B, 0x400, 0, 0xFFFFFFFFu, 0xFFFFFFFFu);
    const EFI_PEI_SERVICES** services = platform.Pei().ServicesPointer();
    void* stall = nullptr;
    (*services)->LocatePpi(services, &gPeiStallPpiGuid, 0, nullptr, &stall);
    MP_SERVICES_CONTEXT* mp = nullptr;
    MpServicesInitialize(services, static_cast<const EFI_PEI_STALL_PPI*>(stall), &mp);
    MpAssignCpuNumbers(services, mp);
    ASSERT_EQ(mp->CpuCount, 5u);
    for (uint32_t n = 0; n < 5; ++n) EXPECT_EQ(CpuEntry(mp, n)->ApicId, n);
    EXPECT_EQ(mp->BspIndex, 3u);
    ProgramEveryLocalApic(mp);
    EXPECT_EQ(Refusals(platform), "");
    // One mode for all: the BSP cannot leave x2APIC mode, so the APs join it.
    ExpectProgrammedIn(platform, ids, 3, true);
  });
}

TEST(ApicModes, ReWakeAfterTheSwitchToX2ApicModeKeepsTheFormerBspInIt) {
  // APIC ID 255 needs x2APIC mode, which the processors enter only at the
  // local APIC step, after numbering in xAPIC mode.
  const std::vector<uint32_t> ids = {0, 1, 2, 255};
  WithNumberedProcessors(Machine(Topology("[0, 1, 2, 255]", 1)), [&](MpRun& run) {
    ASSERT_EQ(run.context->X2ApicMode, 0);
    ASSERT_EQ(run.context->NeedsX2Apic, 1);
    ProgramEveryLocalApic(run.context);
    MpSwitchBsp(run.services, run.stall, run.context, 2);
    ASSERT_EQ(sim::Platform::Current().described.apicId, 2u);
    EXPECT_EQ(Refusals(run.platform), "");
    ExpectProgrammedIn(run.platform, ids, 2, true);
  });
}

TEST(ApicModes, AProcessorWithoutTheTopologyLeafOrX2ApicStaysInXApicMode) {
  // Highest basic leaf 2: leaf 0xB answers with leaf 2's data, whose EDX
  // would read as an x2APIC ID above 254; and CPUID 1 reports no x2APIC.
  auto machine = Machine(Topology("[0, 1, 2, 3]", 0) + R"(, "cpuid": [
      {"leaf": 0, "eax": 2}, {"leaf": 1, "ecx": "0x1f9ae3ff"},
      {"leaf": 2, "eax": "0x665b5001", "ebx": 0, "ecx": 0, "edx": "0x7a7000"}])");
  auto result = sim::RunBootSequence(machine, sim::BootOptions{});
  const sim::BootRecord& boot = result.boots.at(0);
  ASSERT_TRUE(boot.Clean()) << boot.diagnosis;
  ASSERT_EQ(boot.processors.size(), 4u);
  for (const auto& p : boot.processors) {
    EXPECT_FALSE(p.x2apic) << "APIC ID " << p.apicId;
    EXPECT_EQ(p.lint0, p.bsp ? 0x700u : 0x10000u);
  }
  WithNumberedProcessors(machine, [](MpRun& run) { EXPECT_EQ(run.context->NeedsX2Apic, 0); });
}

TEST(ApicModes, X2ApicIsEnteredOnlyWhereTheProcessorHasIt) {
  // Asked for x2APIC mode on a processor without it, the step keeps xAPIC.
  WithNumberedProcessors(Machine(Topology("[0, 1]", 0) + R"(, "cpuid": [{"leaf": 1, "ecx": "0x1f9ae3ff"}])"),
                         [](MpRun& run) {
                           MpRunOnAllCpus(run.context, kTrue, kFalse, kTrue, ProgramLocalApic, 1);
                           EXPECT_EQ(Refusals(run.platform), "");
                           ExpectProgrammedIn(run.platform, {0, 1}, 0, false);
                         });
}

TEST(ApicModes, AskedForXApicModeAProcessorInX2ApicModeStaysThere) {
  // The local APIC step with X2Apic FALSE on processors the earlier firmware
  // left in x2APIC mode: a direct return would be refused.
  WithNumberedProcessors(Machine(R"("x2apicAtReset": true, )" + Topology("[0, 1, 2]", 1)), [](MpRun& run) {
    MpRunOnAllCpus(run.context, kTrue, kFalse, kTrue, ProgramLocalApic, 0);
    EXPECT_EQ(Refusals(run.platform), "");
    ExpectProgrammedIn(run.platform, {0, 1, 2}, 1, true);
  });
}
