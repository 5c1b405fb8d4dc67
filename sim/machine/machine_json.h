// Reading a machine description from JSON (docs/machine-format.md).
#pragma once

#include <stdexcept>
#include <string>

#include "sim/machine/machine_description.h"

namespace sim {

struct MachineFormatError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Throws MachineFormatError naming the field that is wrong.
// Volume files the description names by a relative path are found in
// baseDirectory (the machine file's own; the working directory when empty).
MachineDescription ParseMachineDescription(const std::string& jsonText, const std::string& baseDirectory = "");
MachineDescription LoadMachineFile(const std::string& path);
// A built-in preset by name; throws MachineFormatError for an unknown name.
MachineDescription LoadPreset(const std::string& name);

}  // namespace sim
