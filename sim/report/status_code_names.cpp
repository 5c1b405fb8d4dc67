#include "sim/report/status_code_names.h"

namespace sim {

namespace {

struct Known {
  uint32_t type, value;
  const char* meaning;
};

// Kept apart from the module's own table on purpose: the report says what
// the platform saw, and a test that compares the two catches a drift.
constexpr Known kKnown[] = {
    {0x00000001, 0x00010000, "progress: host processor, initialization begins"},
    {0x40000002, 0x0001100D, "minor error: host processor, no microcode update for the BSP"},
    {0x80000002, 0x03038008, "major error: PEI module, S3 resume data (CpuS3Resume) missing"},
    {0x00000001, 0x00011007, "progress: host processor, application-processor initialization"},
    {0x80000002, 0x00011004, "major error: host processor, self-test (BIST) failure"},
    {0x00000001, 0x00011005, "progress: host processor, BSP selection"},
    {0x00000001, 0x00011008, "progress: host processor, SMM initialization"},
    {0x80000002, 0x03038009, "major error: PEI module, a service the module needs is missing"},
    {0x80000002, 0x0303800A, "major error: PEI module, entries of the saved S3 MTRR table not written"},
};

}  // namespace

std::string StatusCodeMeaning(uint32_t type, uint32_t value) {
  for (const Known& k : kKnown)
    if (k.type == type && k.value == value) return k.meaning;
  return "not a code this module reports";
}

}  // namespace sim
