#include "core/smram_placement.h"

namespace {

constexpr UINT32 kFieldStep = 0x04000000;  // bits 31:26
constexpr UINT32 kLowestTop = SmramBaseOf(0) + kSmramSize;
constexpr UINT64 kFourGb = UINT64{1} << 32;

static_assert(SmramBaseOf(0x1C000000) == 0x1F000000, "the register of a 504 MB machine");
static_assert(SmramBaseOf(0xFC000000) == 0xFF000000, "the highest base the field reaches");

}  // namespace

UINT32 SmramRegisterBelow(UINT64 lowRamTop) {
  if (lowRamTop > kFourGb) lowRamTop = kFourGb;
  if (lowRamTop < kLowestTop) return 0;
  return static_cast<UINT32>((lowRamTop - kLowestTop) / kFieldStep) * kFieldStep;
}
