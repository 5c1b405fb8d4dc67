// The module's SMBASE relocation stub, assembled here byte for byte from
// its instruction table, so that the simulated processors can be tested on
// the exact code the module copies to 0x38000 before the module's own copy
// exists; and a tiny SMI handler for tests that need only an SMM round trip.
#pragma once

#include <cstdint>
#include <vector>

namespace testing_support {

struct RelocationStubPatch {
  uint32_t newSmbase = 0;
  uint32_t reservedRegionBase = 0;
  uint16_t counter = 0;            // the relocation counter word at 0x29
  bool smrr = false;               // NOPs over the jump at 0x61 and the SMRR immediates
  uint32_t smramBase = 0;          // for the SMRR base immediate
  uint32_t smramSize = 0x800000;
};

constexpr uint32_t kStubAddress = 0x38000;
constexpr uint32_t kStubSize = 0x90;
constexpr uint32_t kDoneFlag = 0x3808F;

// The 0x90 bytes as the module's image holds them (immediates unpatched).
std::vector<uint8_t> RelocationStubImage();
// The same, patched as the relocation patches it before an SMI.
std::vector<uint8_t> PatchedRelocationStub(const RelocationStubPatch& patch);
// Stores 1 at CS:0x808F (the done flag when CS is 0x3000) and resumes.
std::vector<uint8_t> DoneFlagHandler();

}  // namespace testing_support
