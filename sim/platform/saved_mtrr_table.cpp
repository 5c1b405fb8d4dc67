/*
 * Packs the entries into 16-byte records; the buffer starts zeroed, so the reserved words and the
 * terminator need no writing.
 */
#include "sim/platform/saved_mtrr_table.h"

#include <cstring>

namespace sim {

std::vector<uint8_t> SavedMtrrTableBytes(const std::vector<SavedMtrrEntry>& entries) {
  std::vector<uint8_t> bytes(16 * (entries.size() + 1), 0);
  for (size_t i = 0; i < entries.size(); ++i) {
    std::memcpy(&bytes[16 * i], &entries[i].msr, 4);
    std::memcpy(&bytes[16 * i + 8], &entries[i].value, 8);
  }
  return bytes;
}

}  // namespace sim
