// Helpers for tests that run module code on a simulated processor.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "sim/machine/machine_description.h"
#include "sim/machine/machine_json.h"
#include "sim/platform/boot_runner.h"
#include "sim/platform/platform.h"

namespace testing_support {

// A one-processor machine of the given signature, every other field at the
// format's default. `extraJson` holds further top-level fields ("msrs": ...).
sim::MachineDescription OneProcessorMachine(const std::string& signature = "0x206a7",
                                            const std::string& extraJson = "");

// Builds a platform for `machine` and runs `body` on its boot processor, as
// module code runs. The platform is passed in so that the test can inspect
// and arrange registers, ports and the PEI Foundation. Fails the test if the
// body does not return.
void RunOnBootProcessor(const sim::MachineDescription& machine, const std::function<void(sim::Platform&)>& body,
                        uint32_t bootMode = 0);

// The names of the built-in presets, and a name GoogleTest accepts for each.
std::vector<std::string> PresetNames();
std::string TestNameOf(const std::string& presetName);

}  // namespace testing_support
