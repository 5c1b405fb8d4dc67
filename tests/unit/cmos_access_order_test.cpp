// The chipset's view of CMOS accesses by processors running at once: a data
// access separated from its own index write by another processor's index
// write is a fault, and lands where the other processor pointed the index.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "sim/chipset/chipset_ports.h"
#include "tests/support/sim_fixture.h"

namespace {

// One port access of one processor.
struct Access {
  uint32_t apicId;
  uint16_t port;       // 0x70 or 0x71
  bool write;
  // For a read this is the byte at the index the chipset holds at that moment, which need not be
  // the index this processor wrote.
  uint8_t value;       // written, or (for a read) expected
};

// The accesses are replayed in list order on one thread, so each interleaving of processors is
// fixed and repeatable. The APIC IDs are plain arguments and need no processors in the machine.
struct OrderCase {
  const char* name;
  std::vector<Access> accesses;
  // A position in accesses, counted from 0. An empty optional compares unequal to every position,
  // so such a case expects no fault at all.
  std::optional<size_t> faultAt;  // the access that is a fault, if any
};

TEST(CmosAccessOrder, AnotherProcessorsIndexWriteBetweenAPairIsAFault) {
  const OrderCase cases[] = {
      {"two pairs one after the other",
       {{0, 0x70, true, 0x51}, {0, 0x71, false, 0x11}, {1, 0x70, true, 0x54}, {1, 0x71, false, 0x44}}, std::nullopt},
      {"a read between another's index write and its read",
       {{0, 0x70, true, 0x51}, {1, 0x70, true, 0x54}, {0, 0x71, false, 0x44}}, 2},
      {"the second processor's pair is whole, the first one's write is not",
       {{0, 0x70, true, 0x51}, {1, 0x70, true, 0x54}, {1, 0x71, false, 0x44}, {0, 0x71, true, 0x99}}, 3},
      {"a read and the write after it, on one index, by one processor",
       {{0, 0x70, true, 0x51}, {0, 0x71, false, 0x11}, {0, 0x71, true, 0x26}}, std::nullopt},
      {"the write that depends on a read, after another's whole pair",
       {{0, 0x70, true, 0x51}, {0, 0x71, false, 0x11}, {1, 0x70, true, 0x55}, {1, 0x71, false, 0x55},
        {0, 0x71, true, 0x26}},
       4},
      {"a processor pointing the index twice", {{1, 0x70, true, 0x51}, {1, 0x70, true, 0x54}, {1, 0x71, false, 0x44}},
       std::nullopt},
      {"a data access with no index write of its own is no pair", {{0, 0x70, true, 0x54}, {0, 0x71, false, 0x44},
       {1, 0x71, false, 0x44}}, std::nullopt},
  };
  const sim::MachineDescription machine = testing_support::OneProcessorMachine();
  for (const OrderCase& c : cases) {
    SCOPED_TRACE(c.name);
    // RAM and ports are built anew for each case, because the cases write data bytes and leave an
    // index and its writer behind.
    sim::CmosRam cmos;
    // The three bytes differ, so the value read tells which index was used. In the second case
    // processor 0 selects 0x51 and processor 1 then selects 0x54; processor 0 reads 0x44 where its
    // own index would have given 0x11.
    cmos.bytes[0x51] = 0x11;
    cmos.bytes[0x54] = 0x44;
    cmos.bytes[0x55] = 0x55;
    sim::PciConfigSpace pci(machine);
    sim::ChipsetPorts ports(cmos, pci);
    for (size_t i = 0; i < c.accesses.size(); ++i) {
      const Access& a = c.accesses[i];
      SCOPED_TRACE(i);
      // A new string for each access keeps one access's message from being counted against the
      // next.
      std::string fault;
      if (a.write) {
        std::optional<uint8_t> reset;
        // The call succeeds even for the access that is a fault: the access is carried out, and
        // only the message reports the fault.
        ASSERT_TRUE(ports.Write(a.apicId, a.port, 1, a.value, &reset, &fault));
      } else {
        uint32_t value = 0;
        ASSERT_TRUE(ports.Read(a.apicId, a.port, 1, &value, &fault));
        EXPECT_EQ(value, a.value) << "the read lands where the chipset's index points";
      }
      // This checks both directions, a missing message at the expected position and a message
      // anywhere else.
      EXPECT_EQ(!fault.empty(), c.faultAt == i) << fault;
    }
  }
}

TEST(CmosAccessOrder, TheFaultNamesBothProcessorsAndBothIndexes) {
  sim::CmosRam cmos;
  sim::PciConfigSpace pci(testing_support::OneProcessorMachine());
  sim::ChipsetPorts ports(cmos, pci);
  std::optional<uint8_t> reset;
  std::string fault;
  ports.Write(0x10, 0x70, 1, 0x51, &reset, &fault);
  ports.Write(0x21, 0x70, 1, 0x54, &reset, &fault);
  // Processor 0x10 selected 0x51, but 0x21 has moved the index to 0x54 since, so 0xFF is stored at
  // 0x54.
  ports.Write(0x10, 0x71, 1, 0xFF, &reset, &fault);
  EXPECT_EQ(fault,
            "write of port 0x71 by APIC ID 0x10 after its index write of 0x51 lands on index 0x54, written since by "
            "APIC ID 0x21: the CMOS accesses of processors running at once interleave");
  EXPECT_EQ(cmos.bytes[0x54], 0xFF);
  // Only writes of port 0x70 are counted: processor 0x10 also wrote port 0x71, yet its count stays
  // 1.
  EXPECT_EQ(ports.CmosIndexWrites(), (std::map<uint32_t, uint32_t>{{0x10, 1}, {0x21, 1}}));
}

}  // namespace
