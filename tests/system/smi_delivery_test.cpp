// SMIs on a machine whose processors run the MP services: an SMI a
// processor sends itself is taken at once, one sent to another processor is
// taken by it at its next instruction boundary, INIT keeps the SMBASE, and a
// processor that never takes its SMI leaves the boot stuck with a diagnosis
// that names it.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "arch/access.h"
#include "mp/mp_services.h"
#include "platform/module_guids.h"
#include "sim/platform/module_image.h"
#include "sim/platform/platform.h"
#include "tests/support/mp_fixture.h"
#include "tests/support/smm_relocation_stub.h"

using testing_support::Machine;
using testing_support::ProcessorWithApicId;

namespace {

constexpr const char* kTwoCores = R"("topology": {"coresPerPackage": 2})";

volatile UINT8* DoneFlag() { return static_cast<volatile UINT8*>(MapPhysical(testing_support::kDoneFlag, 1)); }

void SendSmi(uint32_t apicId) {
  MmioWrite32(0xFEE00310, apicId << 24);
  MmioWrite32(0xFEE00300, 0x4200);
}

// What the relocation does on the processor it relocates: clear the done
// flag, send itself an SMI and wait, with no time-out, for the flag.
void SmiSelfAndWait(UINT32 /*CpuNumber*/, UINT32 /*Argument*/) {
  volatile UINT8* done = DoneFlag();
  AtomicStore8(done, 0);
  SendSmi(MmioRead32(0xFEE00020) >> 24);
  while (AtomicLoad8(done) == 0) CpuPause();
}

struct BootRun {
  bool returned = false;
  bool stopped = false;
  std::string diagnosis;
};

// Wakes and numbers the processors, lays `handler` at the default entry
// point and runs `body` on the BSP; the boot counts as stuck after `stuckAfter`.
BootRun WithHandler(const sim::MachineDescription& machine, const std::vector<uint8_t>& handler,
                const std::function<void(sim::Platform&, MP_SERVICES_CONTEXT*, const EFI_PEI_STALL_PPI*,
                                         const EFI_PEI_SERVICES**)>& body,
                std::chrono::milliseconds stuckAfter = std::chrono::milliseconds(10000)) {
  sim::ReloadModuleImage();
  sim::CmosRam cmos;
  sim::Platform platform(machine, 0, cmos);
  BootRun run;
  run.returned = platform.RunOnBootProcessor(
      [&] {
        const EFI_PEI_SERVICES** services = platform.Pei().ServicesPointer();
        void* stall = nullptr;
        (*services)->LocatePpi(services, &gPeiStallPpiGuid, 0, nullptr, &stall);
        MP_SERVICES_CONTEXT* context = nullptr;
        MpServicesInitialize(services, static_cast<const EFI_PEI_STALL_PPI*>(stall), &context);
        MpAssignCpuNumbers(services, context);
        std::memcpy(MapPhysical(testing_support::kStubAddress, static_cast<uint32_t>(handler.size())), handler.data(),
                    handler.size());
        body(platform, context, static_cast<const EFI_PEI_STALL_PPI*>(stall), services);
      },
      stuckAfter);
  run.stopped = platform.Stopped();
  run.diagnosis = platform.Diagnosis();
  return run;
}

TEST(SmiDelivery, AProcessorTakesTheSmiItSendsItself) {
  const BootRun run = WithHandler(Machine(kTwoCores), testing_support::DoneFlagHandler(),
                              [](sim::Platform& platform, MP_SERVICES_CONTEXT* context, auto, auto) {
                                MpRunOnCpu(context, 1, kTrue, SmiSelfAndWait, 0);
                                SmiSelfAndWait(0, 0);
                                for (uint32_t apicId : {0u, 1u}) {
                                  const auto entries = platform.Smm().Entries(ProcessorWithApicId(platform, apicId).index);
                                  ASSERT_EQ(entries.size(), 1u) << "APIC ID " << apicId;
                                  EXPECT_EQ(entries[0].smbase, 0x30000u);
                                  EXPECT_TRUE(entries[0].resumed);
                                }
                                for (const sim::SmiRecord& r : platform.Smm().Smis()) {
                                  EXPECT_EQ(r.senderApicId, r.targetApicId);
                                  EXPECT_EQ(r.fate, "taken");
                                }
                              });
  EXPECT_TRUE(run.returned) << run.diagnosis;
}

// An AP waiting in its dispatch loop takes an SMI from the BSP at its next
// instruction boundary; the BSP sees the handler's flag without doing
// anything else.
TEST(SmiDelivery, AnIdleProcessorTakesAnSmiFromAnother) {
  const BootRun run = WithHandler(Machine(kTwoCores), testing_support::DoneFlagHandler(),
                              [](sim::Platform& platform, auto, auto, auto) {
                                volatile UINT8* done = DoneFlag();
                                AtomicStore8(done, 0);
                                SendSmi(1);
                                while (AtomicLoad8(done) == 0) CpuPause();
                                EXPECT_EQ(platform.Smm().Entries(ProcessorWithApicId(platform, 1).index).size(), 1u);
                                EXPECT_TRUE(platform.Smm().Entries(ProcessorWithApicId(platform, 0).index).empty());
                              });
  EXPECT_TRUE(run.returned) << run.diagnosis;
}

// The SMBASE an SMM handler moved stays through INIT, as on the processor.
TEST(SmiDelivery, InitKeepsTheSmbase) {
  const std::vector<uint8_t> relocateTo50000 = {0x66, 0xB8, 0x00, 0x00, 0x05, 0x00,  // mov eax, 0x50000
                                                0xBB, 0xF8, 0xFE,                    // mov bx, 0xFEF8
                                                0x66, 0x2E, 0x89, 0x07,              // mov cs:[bx], eax
                                                0xB0, 0x01, 0x2E, 0xA2, 0x8F, 0x80,  // the done flag
                                                0x0F, 0xAA};
  const BootRun run = WithHandler(Machine(kTwoCores), relocateTo50000,
                              [](sim::Platform& platform, MP_SERVICES_CONTEXT* context, const EFI_PEI_STALL_PPI* stall,
                                 const EFI_PEI_SERVICES** services) {
                                sim::SimProcessor& ap = ProcessorWithApicId(platform, 1);
                                MpRunOnCpu(context, 1, kTrue, SmiSelfAndWait, 0);
                                ASSERT_EQ(ap.smbase, 0x50000u);
                                MmioWrite32(0xFEE00310, 1u << 24);
                                MmioWrite32(0xFEE00300, 0x4500);  // INIT
                                stall->Stall(services, stall, 20000);
                                EXPECT_EQ(ap.state.load(), sim::RunState::WaitForSipi);
                                EXPECT_EQ(ap.smbase, 0x50000u);
                              });
  EXPECT_TRUE(run.returned) << run.diagnosis;
}

// On hardware the BSP would wait for ever; the sim ends the boot as stuck
// and says whose SMI was never taken.
TEST(SmiDelivery, AProcessorThatNeverTakesItsSmiIsNamedInTheDiagnosis) {
  const auto machine = Machine(std::string(kTwoCores) + R"(, "processorOverrides": [{"apicId": 1, "answersSmi": false}])");
  const BootRun run = WithHandler(
      machine, testing_support::DoneFlagHandler(),
      [](sim::Platform&, MP_SERVICES_CONTEXT* context, auto, auto) { MpRunOnCpu(context, 1, kTrue, SmiSelfAndWait, 0); },
      std::chrono::milliseconds(500));
  EXPECT_FALSE(run.returned);
  EXPECT_FALSE(run.stopped) << "stuck, not stopped";
  EXPECT_NE(run.diagnosis.find("SMIs never taken:\n  APIC ID 0x1: its SMI (sent by APIC ID 0x1 at"), std::string::npos)
      << run.diagnosis;
  EXPECT_NE(run.diagnosis.find("was never taken: lost: the processor does not answer SMIs"), std::string::npos)
      << run.diagnosis;
}

}  // namespace
