// The `volume` command of procinit-sim: its options, and running them.
#pragma once

#include <CLI/CLI.hpp>
#include <string>
#include <vector>

namespace volume_tool {

struct VolumeCommand {
  CLI::App* command = nullptr;
  CLI::App* build = nullptr;
  CLI::App* show = nullptr;
  std::string output, list, fvLength, signature, platformId, volume;
  std::vector<std::string> updateFiles;
};

// Adds `volume build` and `volume show` to the app.
void AddVolumeCommand(CLI::App& app, VolumeCommand& command);

// Runs the parsed command; throws VolumeInputError for input it cannot use.
int RunVolumeCommand(const VolumeCommand& command);

}  // namespace volume_tool
