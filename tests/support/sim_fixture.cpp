#include "tests/support/sim_fixture.h"

#include <gtest/gtest.h>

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
  bool returned = platform.RunOnBootProcessor([&] { body(platform); }, std::chrono::milliseconds(10000));
  EXPECT_TRUE(returned) << platform.Diagnosis();
}

}  // namespace testing_support
