// `procinit-sim sweep-services` and `procinit-sim sweep-topologies`: the
// whole sweeps, printing each boot that did not hold and how many held.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/platform/boot_runner.h"
#include "tools/sweep/topology_generator.h"

namespace sweep {

// Exit status 0 when every boot held, 1 otherwise.
int RunServiceSweep(const std::vector<std::string>& presets, const std::string& passes, bool verbose);
int RunTopologySweep(uint64_t seed, bool verbose);

// Boots a topology case normally, then resuming from S3 with the table
// the normal boot saved, and answers every invariant either boot broke.
std::vector<std::string> BootAndCheckTopology(const TopologyCase& c);

}  // namespace sweep
