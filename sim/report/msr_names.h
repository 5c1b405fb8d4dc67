// Names of the model-specific registers the module reads or writes, for
// tools that show register numbers to an engineer (procinit-sim diff).
#pragma once

#include <cstdint>
#include <string>

namespace sim {

// The register's name, or "" for a register the module does not touch.
// Ranges (variable MTRR pairs, machine-check banks, x2APIC registers) are
// named with their index: "MTRR_PHYS_MASK3", "MC5_STATUS".
std::string MsrName(uint32_t msr);

}  // namespace sim
