// The uncore's PCI functions: bus 0xFF for the first package, bus 0x7F for
// the second only where there is one; everywhere else a read gives all ones
// and a write is dropped, as for any absent function. Reached through the
// port pair and the memory-mapped space alike.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "arch/access.h"
#include "lib/pci.h"
#include "tests/support/sim_fixture.h"

namespace {

uint32_t ReadThroughPorts(uint32_t bus, uint32_t device, uint32_t offset) {
  IoWrite32(0xCF8, 0x80000000u | bus << 16 | device << 11 | offset);
  return IoRead32(0xCFC);
}

uint32_t ReadMapped(uint32_t bus, uint32_t device, uint32_t offset) {
  return MmioRead32(0xE0000000u + (bus << 20) + (device << 15) + offset);
}

struct UncoreCase {
  const char* name;
  std::string fields;
  bool secondPackage;
};

TEST(UncorePci, EachPackageHasItsUncoreFunctionsAndNoneBeyond) {
  const UncoreCase cases[] = {
      {"one package", R"("topology": {"coresPerPackage": 2})", false},
      {"two packages", R"("topology": {"packages": 2, "coresPerPackage": 2})", true},
      {"two packages, one of them with a gap in its IDs", R"("topology": {"coresPerPackage": 4, "apicIds": [0, 1, 4]})",
       true},
  };
  for (const UncoreCase& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::RunOnBootProcessor(testing_support::OneProcessorMachine("0x206d7", c.fields), [&](sim::Platform&) {
      for (uint32_t device : {10u, 11u}) {
        EXPECT_EQ(ReadThroughPorts(0xFF, device, 0x50), 0u);
        EXPECT_EQ(ReadMapped(0xFF, device, 0xD8), 0u);
        EXPECT_EQ(ReadThroughPorts(0x7F, device, 0x50), c.secondPackage ? 0u : 0xFFFFFFFFu);
        EXPECT_EQ(ReadMapped(0x7F, device, 0xD8), c.secondPackage ? 0u : 0xFFFFFFFFu);
      }
      // Other devices and buses of the uncore are not there.
      EXPECT_EQ(ReadMapped(0xFF, 12, 0), 0xFFFFFFFFu);
      EXPECT_EQ(ReadMapped(0xFE, 10, 0), 0xFFFFFFFFu);
      // The ratio byte takes a write on its byte lane; an absent function drops it.
      EXPECT_EQ(PciWrite8(0xFF, 10, 0, 0xD8, 0x22), 0x22);
      EXPECT_EQ(ReadThroughPorts(0xFF, 10, 0xD8), 0x22u);
      PciWrite8(0x7F, 10, 0, 0xD9, 0x33);
      EXPECT_EQ(ReadMapped(0x7F, 10, 0xD8), c.secondPackage ? 0x3300u : 0xFFFFFFFFu);
    });
  }
}

// The machine can give the uncore registers values at reset.
TEST(UncorePci, TheMachineCanPresetTheUncoreRegisters) {
  testing_support::RunOnBootProcessor(
      testing_support::OneProcessorMachine(
          "0x206d7", R"("pci": [{"bus": "0xff", "device": 11, "function": 0, "offset": "0x50", "value": "0x1"}])"),
      [&](sim::Platform&) {
        EXPECT_EQ(ReadMapped(0xFF, 11, 0x50), 1u);
        EXPECT_EQ(ReadMapped(0xFF, 10, 0xD8), 0u);
      });
}

}  // namespace
