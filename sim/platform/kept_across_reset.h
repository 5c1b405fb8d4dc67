// The register state a platform reset (a write to port 0xCF9 with bit 2
// set) does not take away. The reset brings every register back to the
// machine's reset value except these, which the processors keep as the
// parts do:
// - the flex ratio, MSR 0x194 (one per package, every family): kept whole.
//   Where its bit 16 (enable) is set when the reset comes, the ratio in its
//   bits 15:8 is the one the package runs at from then on: MSR 0xCE bits
//   15:8 (the maximum non-turbo ratio) read it in the boots after. A ratio
//   of 0 or above the part's own maximum (which a flex ratio may only
//   lower) leaves MSR 0xCE as the part has it.
// CMOS RAM is kept too, by the platform (CmosRam). An S3 resume powers the
// processors off, so nothing of this is kept across one.
#pragma once

#include <cstdint>
#include <vector>

#include "sim/cpu/msr_file.h"
#include "sim/machine/machine_description.h"

namespace sim {

// One register copy a package starts the next boot with.
struct KeptRegister {
  uint32_t package = 0;
  uint32_t msr = 0;
  uint64_t value = 0;
};

// What the reset keeps of `msrs` at the moment it comes, per package, in
// package order: MSR 0x194, and MSR 0xCE where the flex ratio takes effect.
std::vector<KeptRegister> KeptAcrossReset(const MsrFile& msrs, const MachineDescription& machine);

// Lays the kept registers into the next boot's MSR file as reset values (no
// write of the module's: a kept bit is never one the module set).
void RestoreKept(MsrFile& msrs, const MachineDescription& machine, const std::vector<KeptRegister>& kept);

}  // namespace sim
