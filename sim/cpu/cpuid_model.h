// The CPUID answers of one simulated processor.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <utility>

#include "sim/machine/machine_description.h"

namespace sim {

using CpuidTable = std::map<std::pair<uint32_t, uint32_t>, std::array<uint32_t, 4>>;

// Leaves whose answer depends on the sub-leaf; every other leaf ignores ECX.
bool CpuidLeafHasSubleaves(uint32_t leaf);

// Builds the answers of one processor from its family, the topology and the
// description's overrides.
CpuidTable BuildCpuidTable(const MachineDescription& machine, const ProcessorDescription& processor);

// The answer for (leaf, subleaf). A leaf above the highest basic (or
// extended) leaf gives the highest basic leaf's answer, as the parts do.
std::array<uint32_t, 4> LookupCpuid(const CpuidTable& table, uint32_t leaf, uint32_t subleaf);

}  // namespace sim
