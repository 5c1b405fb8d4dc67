/*
 * Supplies small machines and runs a test's function on the boot processor of a freshly built
 * platform. Each run reloads the module image and starts with its own CMOS, before the platform
 * that uses them is built.
 */
#include "tests/support/sim_fixture.h"

#include <gtest/gtest.h>

#include "sim/machine/presets.h"
#include "sim/platform/module_image.h"

namespace testing_support {

sim::MachineDescription OneProcessorMachine(const std::string& signature, const std::string& extraJson) {
  std::string json = "{\"name\": \"test\", \"signature\": \"" + signature + "\"";
  if (!extraJson.empty()) json += ", " + extraJson;
  json += "}";
  return sim::ParseMachineDescription(json);
}

void RunOnBootProcessor(const sim::MachineDescription& machine, const std::function<void(sim::Platform&)>& body,
                        uint32_t bootMode) {
  sim::ReloadModuleImage();
  sim::CmosRam cmos;
  sim::Platform platform(machine, bootMode, cmos);
  // A body that has not returned within ten seconds fails the test with the platform's diagnosis.
  bool returned = platform.RunOnBootProcessor([&] { body(platform); }, std::chrono::milliseconds(10000));
  EXPECT_TRUE(returned) << platform.Diagnosis();
}

std::vector<std::string> PresetNames() {
  std::vector<std::string> names;
  for (const auto& preset : sim::EmbeddedPresets()) names.push_back(preset.name);
  return names;
}

std::string TestNameOf(const std::string& presetName) {
  std::string name = presetName;
  for (char& c : name)
    if (!isalnum(static_cast<unsigned char>(c))) c = '_';
  return name;
}

}  // namespace testing_support
