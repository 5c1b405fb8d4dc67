// What every boot of every topology must leave behind, checked from the
// boot's record and its report: numbering in ascending APIC-ID order,
// exactly one BSP flag, one MTRR set and one effective memory map on every
// processor, an SMBASE plan without overlap inside SMRAM below the reserved
// region, one CPU_INFO_HOB and one CPU_SMM_BASES_HOB of the lengths the
// processor count gives, every AP parked, no fault, and the registers the
// processors share in agreement.
#pragma once

#include <string>
#include <vector>

#include "sim/platform/boot_runner.h"

namespace sweep {

// Every invariant the boot breaks, one line each; empty: it held. `boot`
// is one boot of `result` (a sequence may hold a normal boot and an S3
// resume).
std::vector<std::string> TopologyProblems(const sim::SequenceResult& result, size_t boot);

}  // namespace sweep
