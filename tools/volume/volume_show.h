// `procinit-sim volume show`: a volume's files and updates, and what the
// module's own walk (SearchMicrocodeVolume) answers for a processor.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace volume_tool {

struct ProcessorQuery {
  uint32_t signature = 0;   // the full CPUID 1 EAX
  uint32_t platformId = 0;  // 0 to 7
};

// Writes the description of the volume in `bytes` (read from `name`).
// Returns 0, or 1 when a query is given and the search finds no update.
// Throws VolumeInputError when the bytes are no volume: shorter than a
// volume header, without "_FVH", or shorter than their FvLength.
int ShowVolume(std::vector<uint8_t> bytes, const std::string& name, const std::optional<ProcessorQuery>& query,
               std::ostream& out);

}  // namespace volume_tool
