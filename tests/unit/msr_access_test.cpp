// MsrAndThenOr, the module's one read-modify-write of an MSR: each half is
// ANDed with its mask first, then ORed with its value.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "arch/access.h"
#include "lib/register_access.h"
#include "tests/support/sim_fixture.h"

namespace {

constexpr uint32_t kMiscEnable = 0x1A0;

struct Case {
  const char* what;
  uint64_t before;
  uint32_t orLow, orHigh, andLow, andHigh;
  uint64_t after;
};

}  // namespace

TEST(MsrAndThenOr, AndsEachHalfBeforeOringAndWritesTheResultBack) {
  const Case cases[] = {
      {"clear bit 8 and nothing else", 0x00000040000001FFull, 0, 0, 0xFFFFFEFF, 0xFFFFFFFF, 0x00000040000000FFull},
      {"set bit 8", 0x0000004000000000ull, 0x100, 0, 0xFFFFFFFF, 0xFFFFFFFF, 0x0000004000000100ull},
      // OR bits outside the AND mask survive only when the AND comes first.
      {"AND before OR, low half", 0x00000000FFFFFFFFull, 0x00000F00, 0, 0x0000000F, 0xFFFFFFFF, 0x0000000000000F0Full},
      {"AND before OR, high half", 0xFFFFFFFF00000000ull, 0, 0x00F00000, 0xFFFFFFFF, 0x0000000F,
       0x00F0000F00000000ull},
      {"each half keeps its own masks", 0x1111111122222222ull, 0x0000000A, 0xB0000000, 0xFFFF0000, 0x0000FFFF,
       0xB00011112222000Aull},
      {"AND with zero and OR replaces the value", 0x123456789ABCDEF0ull, 0xCAFEF00D, 0x0BADBEEF, 0, 0,
       0x0BADBEEFCAFEF00Dull},
      {"identity", 0x123456789ABCDEF0ull, 0, 0, 0xFFFFFFFF, 0xFFFFFFFF, 0x123456789ABCDEF0ull},
  };
  for (const Case& c : cases) {
    char value[32];
    std::snprintf(value, sizeof(value), "\"0x%016llx\"", static_cast<unsigned long long>(c.before));
    auto machine = testing_support::OneProcessorMachine("0x206a7", std::string(R"("msrs": {"0x1a0": )") + value + "}");
    testing_support::RunOnBootProcessor(machine, [&](sim::Platform& platform) {
      MsrAndThenOr(kMiscEnable, c.orLow, c.orHigh, c.andLow, c.andHigh);
      EXPECT_EQ(ReadMsr64(kMiscEnable), c.after) << c.what;
      EXPECT_EQ(platform.Msrs().Peek(platform.Machine().bspIndex, kMiscEnable), c.after) << c.what;
      EXPECT_TRUE(platform.Msrs().Faults().empty()) << c.what;
    });
  }
}

TEST(MmioAndThenOr32, AndsWithTheMaskBeforeOringAndTakesTheOrValueFirst) {
  // A memory-mapped register of the PCI Express space: bus 0 device 5
  // function 0 dword 0xD0 (the machine's SMRAM base register value).
  auto machine = testing_support::OneProcessorMachine("0x206a7", R"("smramBaseRegister": "0x0000ffff")");
  testing_support::RunOnBootProcessor(machine, [](sim::Platform& platform) {
    constexpr uint32_t kRegister = 0xE0000000u + (5u << 15) + 0xD0;
    MmioAndThenOr32(kRegister, 0x00A00000, 0x000000F0);
    EXPECT_EQ(MmioRead32(kRegister), 0x00A000F0u);
    EXPECT_EQ(platform.Pci().Read(0, 5, 0, 0xD0, 4), 0x00A000F0u);
  });
}
