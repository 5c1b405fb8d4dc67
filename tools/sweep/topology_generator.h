// Machines for the topology sweep, made deterministically from a seed: every
// processor count from 1 to 255, APIC IDs dense, with gaps and above 255
// (x2APIC), in ascending or shuffled bring-up order, the BSP first, last or
// in the middle of the APIC-ID order, some APs that never start, and the
// seven signature families in turn.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/machine/machine_description.h"

namespace sweep {

enum class IdLayout { Dense, Gaps, X2Apic };
enum class BspPosition { First, Middle, Last };

struct TopologyCase {
  std::string name;  // says what the machine is, e.g. "n=17 gaps bsp=last dead=2 family=0x206d0 seed=5"
  uint32_t processors = 0;
  IdLayout layout = IdLayout::Dense;
  BspPosition bsp = BspPosition::First;
  uint32_t deadAps = 0;
  uint32_t family = 0;
  bool shuffled = false;
  uint64_t seed = 0;
};

// The families of sim/machine/family_model.cpp.
const std::vector<uint32_t>& SweepFamilies();

// The whole sweep: one case per processor count 1 to 255, the other
// dimensions drawn from `seed`, then the corners every dimension has (each
// family with each layout and BSP position at a few counts, 255 processors
// in each layout).
std::vector<TopologyCase> WholeTopologySweep(uint64_t seed);

// The machine a case describes.
sim::MachineDescription MachineOf(const TopologyCase& c);

}  // namespace sweep
