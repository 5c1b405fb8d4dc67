// The machine presets built into the sim (profiles/presets/*.json).
#pragma once

#include <string>
#include <vector>

namespace sim {

struct EmbeddedPreset {
  const char* name;
  const char* json;
};

const std::vector<EmbeddedPreset>& EmbeddedPresets();

// The preset procinit-sim boots when no machine is named.
inline constexpr const char* kDefaultPreset = "sig-206a7-1p4c2t";

}  // namespace sim
