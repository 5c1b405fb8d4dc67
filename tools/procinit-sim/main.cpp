// procinit-sim: boots the module on a described machine and says what came
// out of it.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include "sim/machine/machine_json.h"
#include "sim/machine/presets.h"
#include "sim/platform/boot_runner.h"
#include "sim/report/report.h"
#include "tools/procinit-sim/bench.h"

namespace {

// "normal", "s3" or a number, comma-separated for a sequence of boots.
std::vector<uint32_t> ParseBootModes(const std::string& text) {
  std::vector<uint32_t> modes;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    if (item == "normal") {
      modes.push_back(0);
    } else if (item == "s3") {
      modes.push_back(0x11);
    } else {
      size_t used = 0;
      unsigned long value = 0;
      try {
        value = std::stoul(item, &used, 0);
      } catch (const std::exception&) {
        used = 0;
      }
      if (used == 0 || used != item.size() || value > 0xFFFFFFFFul)
        throw CLI::ValidationError("--boot-mode", "\"" + item + "\" is not normal, s3 or a boot-mode number");
      modes.push_back(static_cast<uint32_t>(value));
    }
  }
  if (modes.empty()) throw CLI::ValidationError("--boot-mode", "names no boot");
  return modes;
}

int Run(const std::string& machineFile, const std::string& preset, const std::string& bootModes,
        const std::string& jsonOut, int stuckAfterMs) {
  sim::MachineDescription machine;
  try {
    machine = machineFile.empty() ? sim::LoadPreset(preset.empty() ? sim::kDefaultPreset : preset)
                                  : sim::LoadMachineFile(machineFile);
  } catch (const sim::MachineFormatError& e) {
    std::fprintf(stderr, "procinit-sim: %s\n", e.what());
    return 2;
  }
  sim::BootOptions options;
  if (!bootModes.empty()) options.bootModes = ParseBootModes(bootModes);
  options.stuckAfter = std::chrono::milliseconds(stuckAfterMs);
  sim::SequenceResult result = sim::RunBootSequence(machine, options);
  nlohmann::json report = sim::BuildJsonReport(result);

  if (jsonOut == "-") {
    std::cout << report.dump(2) << "\n";
  } else {
    std::cout << sim::RenderTextReport(report);
    if (!jsonOut.empty()) {
      std::ofstream out(jsonOut);
      out << report.dump(2) << "\n";
      if (!out) {
        std::fprintf(stderr, "procinit-sim: cannot write %s\n", jsonOut.c_str());
        return 2;
      }
    }
  }
  return report["clean"].get<bool>() ? 0 : 1;
}

int ListPresets() {
  for (const auto& preset : sim::EmbeddedPresets()) {
    sim::MachineDescription m = sim::ParseMachineDescription(preset.json);
    std::printf("%-22s %3zu processors  %s%s\n", preset.name, m.processors.size(), m.description.c_str(),
                std::string(preset.name) == sim::kDefaultPreset ? "  (default)" : "");
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"procinit-sim: boot the processor-initialization module on a simulated machine"};
  app.require_subcommand(0, 1);

  std::string machineFile, preset, bootModes, jsonOut;
  int stuckAfterMs = 10000;
  CLI::App* run = app.add_subcommand("run", "Boot the module and report what it did (the default)");
  auto* machineOpt = run->add_option("--machine", machineFile, "Machine description (JSON file)")->check(CLI::ExistingFile);
  run->add_option("--preset", preset, "Built-in machine (see: procinit-sim presets)")->excludes(machineOpt);
  run->add_option("--boot-mode", bootModes, "normal, s3 or a number; a comma-separated list boots in sequence");
  run->add_option("--json", jsonOut, "Write the machine-readable report to FILE, or to standard output with -");
  run->add_option("--stuck-after", stuckAfterMs, "Host milliseconds without progress before a boot counts as stuck")
      ->check(CLI::Range(10, 600000));
  CLI::App* presets = app.add_subcommand("presets", "List the built-in machines");
  int repeats = 3;
  CLI::App* bench = app.add_subcommand("bench", "Time whole boots at 1, 8, 64 and 255 processors and a dispatch round");
  bench->add_option("--repeat", repeats, "Boots per size (the median is shown)")->check(CLI::Range(1, 100));

  CLI11_PARSE(app, argc, argv);
  try {
    if (presets->parsed()) return ListPresets();
    if (bench->parsed()) return RunBench(repeats);
    return Run(machineFile, preset, bootModes, jsonOut, stuckAfterMs);
  } catch (const CLI::Error& e) {
    return app.exit(e);
  }
}
