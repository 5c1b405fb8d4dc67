// PciWrite8: registers below 0x100 through the 0xCF8/0xCFC pair, the others
// through the memory-mapped configuration space.
#include <gtest/gtest.h>

#include <cstdint>

#include "arch/access.h"
#include "lib/pci.h"
#include "tests/support/sim_fixture.h"

namespace {

// Bus 0x7F device 0x10 function 3 exists, its dwords 0x00, 0x40, 0xFC and
// 0x100 holding known values.
sim::MachineDescription MachineWithUncoreFunction() {
  return testing_support::OneProcessorMachine("0x206a7", R"("pci": [
      {"bus": "0x7f", "device": "0x10", "function": 3, "offset": "0x00", "value": "0x11223344"},
      {"bus": "0x7f", "device": "0x10", "function": 3, "offset": "0x40", "value": "0x55667788"},
      {"bus": "0x7f", "device": "0x10", "function": 3, "offset": "0xfc", "value": "0x99aabbcc"},
      {"bus": "0x7f", "device": "0x10", "function": 3, "offset": "0x100", "value": "0xddeeff00"}])");
}

}  // namespace

TEST(PciWrite8, RegistersBelow0x100GoThroughThePortPairOnTheirByteLane) {
  struct Case {
    uint16_t reg;
    uint32_t dword;
    uint32_t expectedDword;
  };
  const Case cases[] = {
      {0xFF, 0xFC, 0xA5AABBCCu},  // byte lane 3 of dword 0xFC
      {0xFD, 0xFC, 0x99AAA5CCu},
      {0x42, 0x40, 0x55A57788u},
      {0x00, 0x00, 0x112233A5u},
  };
  for (const Case& c : cases) {
    testing_support::RunOnBootProcessor(MachineWithUncoreFunction(), [&](sim::Platform& platform) {
      EXPECT_EQ(PciWrite8(0x7F, 0x10, 3, c.reg, 0xA5), 0xA5);
      // The address the chipset saw: enable bit, bus, device, function and
      // the dword of the register.
      EXPECT_EQ(IoRead32(0xCF8), 0x807F8300u | c.dword) << "register 0x" << std::hex << c.reg;
      auto writes = platform.Pci().Writes();
      ASSERT_EQ(writes.size(), 1u);
      EXPECT_TRUE(writes[0].viaPorts);
      EXPECT_EQ(writes[0].offset, c.reg);
      EXPECT_EQ(writes[0].width, 1u);
      EXPECT_EQ(platform.Pci().Read(0x7F, 0x10, 3, c.dword, 4), c.expectedDword) << "register 0x" << std::hex << c.reg;
    });
  }
}

TEST(PciWrite8, Register0x100AndAboveGoThroughTheMemoryMappedSpaceAndAnswerTheByteReadBack) {
  testing_support::RunOnBootProcessor(MachineWithUncoreFunction(), [](sim::Platform& platform) {
    const uint32_t addressBefore = IoRead32(0xCF8);
    EXPECT_EQ(PciWrite8(0x7F, 0x10, 3, 0x100, 0x5A), 0x5A);
    EXPECT_EQ(PciWrite8(0x7F, 0x10, 3, 0x103, 0x6B), 0x6B);
    EXPECT_EQ(platform.Pci().Read(0x7F, 0x10, 3, 0x100, 4), 0x6BEEFF5Au);
    EXPECT_EQ(platform.Pci().Read(0x7F, 0x10, 3, 0x000, 4), 0x11223344u) << "dword 0 is not touched";
    EXPECT_EQ(IoRead32(0xCF8), addressBefore) << "the port pair is not used";
    for (const sim::PciWrite& w : platform.Pci().Writes()) EXPECT_FALSE(w.viaPorts);
    // The result is what the register holds afterwards: a function that is
    // not there drops the write and reads all ones.
    EXPECT_EQ(PciWrite8(0x7E, 0x10, 3, 0x100, 0x5A), 0xFF);
    EXPECT_EQ(PciWrite8(0x7F, 0x10, 3, 0xFFF, 0x12), 0x12);
    EXPECT_EQ(platform.Pci().Read(0x7F, 0x10, 3, 0xFFC, 4) >> 24, 0x12u);
    EXPECT_TRUE(platform.Faults().empty());
  });
}
