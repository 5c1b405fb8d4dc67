// Running the MP services by hand on a simulated machine: wakes and numbers
// the processors as the entry does, then hands the test the MP context.
#pragma once

#include <functional>
#include <string>

#include "mp/mp_services.h"
#include "sim/platform/platform.h"

namespace testing_support {

struct MpRun {
  sim::Platform& platform;
  const EFI_PEI_SERVICES** services;
  const EFI_PEI_STALL_PPI* stall;
  MP_SERVICES_CONTEXT* context;
};

// A machine from JSON fields (signature 0x206a7 unless given).
sim::MachineDescription Machine(const std::string& fields);

// Wakes the APs and numbers the processors on `machine`, then runs `body` on
// the BSP. `wake` false leaves the numbering out (body gets the context right
// after MpServicesInitialize).
void WithNumberedProcessors(const sim::MachineDescription& machine, const std::function<void(MpRun&)>& body,
                            bool number = true);

// The simulated processor with the given APIC ID.
sim::SimProcessor& ProcessorWithApicId(sim::Platform& platform, uint32_t apicId);

}  // namespace testing_support
