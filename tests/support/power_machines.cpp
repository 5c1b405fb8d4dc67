/*
 * Prepares machines by laying JSON changes over a built-in preset, boots them, and filters the
 * outcome down to what the power tests compare. The boot records give the PCI writes directly,
 * while disagreements are taken from the JSON report built from the whole sequence.
 */
#include "tests/support/power_machines.h"

#include <nlohmann/json.hpp>
#include <set>

#include "sim/machine/machine_json.h"
#include "sim/machine/presets.h"
#include "sim/report/report.h"

namespace testing_support {

sim::MachineDescription PresetWith(const std::string& name, const std::string& changes) {
  nlohmann::json machine;
  for (const auto& preset : sim::EmbeddedPresets())
    if (name == preset.name) machine = nlohmann::json::parse(preset.json);
  // The JSON value stays null when no preset matched, and this stops a misspelt name from yielding
  // a machine made of the changes alone.
  if (machine.is_null()) throw sim::MachineFormatError("no preset named " + name);
  const nlohmann::json overlay = nlohmann::json::parse("{" + changes + "}");
  for (const auto& [key, value] : overlay.items()) {
    if (key == "msrs" || key == "variables") {
      // Only the named entries are replaced or added; the preset's other entries in the same
      // object survive.
      for (const auto& [entry, entryValue] : value.items()) machine[key][entry] = entryValue;
    } else if (key == "cpuid") {
      // Appending keeps the preset's own entries ahead of the new ones.
      for (const auto& entry : value) machine[key].push_back(entry);
    } else {
      machine[key] = value;
    }
  }
  return sim::ParseMachineDescription(machine.dump());
}

sim::SequenceResult BootSequence(const sim::MachineDescription& machine) {
  sim::BootOptions options;
  options.stuckAfter = std::chrono::milliseconds(20000);
  return sim::RunBootSequence(machine, options);
}

std::vector<uint32_t> UncoreRatioWrites(const sim::BootRecord& boot) {
  std::vector<uint32_t> values;
  for (const sim::PciWrite& w : boot.pciWrites)
    if (w.bus == 0xFF && w.device == 10 && w.function == 0 && w.offset == 0xD8 && w.width == 1)
      values.push_back(w.value);
  return values;
}

std::vector<std::string> Disagreements(const sim::SequenceResult& result, size_t index,
                                       const std::vector<uint32_t>& msrs) {
  std::set<std::string> named;
  // The report names registers as text, so the numbers are put through HexString to compare in the
  // same spelling, such as "0x1ad" for 0x1AD.
  for (uint32_t msr : msrs) named.insert(sim::HexString(msr));
  const nlohmann::json report = sim::BuildJsonReport(result);
  std::vector<std::string> found;
  for (const auto& entry : report["boots"][index]["disagreements"]) {
    const std::string msr = entry["msr"].get<std::string>();
    if (named.count(msr)) found.push_back(msr);
  }
  return found;
}

}  // namespace testing_support
