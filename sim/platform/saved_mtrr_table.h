// The MTRR table the firmware phase before an S3 resume saved, as it lies in
// memory at the CpuS3Resume address.
#pragma once

#include <cstdint>
#include <vector>

#include "sim/machine/machine_description.h"

namespace sim {

// 16 bytes per entry (MSR index, a reserved word, the 64-bit value), then
// the terminator entry of MSR index 0.
std::vector<uint8_t> SavedMtrrTableBytes(const std::vector<SavedMtrrEntry>& entries);

}  // namespace sim
