/*
 * Builds a machine from JSON fragments and brings the MP services up on its boot processor, so
 * that a test body can work with a live context. The body runs inside RunOnBootProcessor, and the
 * platform and MpRun it receives are gone once that call ends, so neither may be kept.
 */
#include "tests/support/mp_fixture.h"

#include <gtest/gtest.h>

#include "platform/module_guids.h"
#include "tests/support/sim_fixture.h"

namespace testing_support {

sim::MachineDescription Machine(const std::string& fields) {
  std::string json = "{\"name\": \"mp-test\"";
  // The default is added only when the text has no quoted signature key, so the two can't clash.
  if (fields.find("\"signature\"") == std::string::npos) json += ", \"signature\": \"0x206a7\"";
  if (!fields.empty()) json += ", " + fields;
  return sim::ParseMachineDescription(json + "}");
}

void WithNumberedProcessors(const sim::MachineDescription& machine, const std::function<void(MpRun&)>& body,
                            bool number) {
  RunOnBootProcessor(machine, [&](sim::Platform& platform) {
    const EFI_PEI_SERVICES** services = platform.Pei().ServicesPointer();
    void* stall = nullptr;
    (*services)->LocatePpi(services, &gPeiStallPpiGuid, 0, nullptr, &stall);
    // The context starts null and is filled in by MpServicesInitialize, which must run before the
    // numbering that takes it.
    MpRun run{platform, services, static_cast<const EFI_PEI_STALL_PPI*>(stall), nullptr};
    MpServicesInitialize(services, run.stall, &run.context);
    if (number) MpAssignCpuNumbers(services, run.context);
    body(run);
  });
}

sim::SimProcessor& ProcessorWithApicId(sim::Platform& platform, uint32_t apicId) {
  for (auto& cpu : platform.Processors())
    if (cpu->described.apicId == apicId) return *cpu;
  ADD_FAILURE() << "no processor with APIC ID " << apicId;
  return *platform.Processors().at(0);
}

}  // namespace testing_support
