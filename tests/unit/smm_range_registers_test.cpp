// The range registers that guard SMRAM, as the processor enforces them:
// which families have them, SMRR only in SMM, the package range pair shared
// by the threads of a core and locked by bit 10 of MSR 0x1F5.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "arch/access.h"
#include "sim/machine/family_model.h"
#include "sim/machine/machine_json.h"
#include "sim/platform/platform.h"
#include "tests/support/mp_fixture.h"
#include "tests/support/sim_fixture.h"
#include "tests/support/smm_relocation_stub.h"

using testing_support::OneProcessorMachine;
using testing_support::RunOnBootProcessor;

namespace {

// The MSR faults recorded since `before`, as "read 0x1f2: reason" lines.
std::vector<std::string> FaultsSince(sim::Platform& platform, size_t before) {
  std::vector<std::string> lines;
  const auto faults = platform.Msrs().Faults();
  for (size_t i = before; i < faults.size(); ++i) {
    char index[16];
    std::snprintf(index, sizeof(index), "0x%x", faults[i].index);
    lines.push_back(std::string(faults[i].write ? "write " : "read ") + index + ": " + faults[i].reason);
  }
  return lines;
}

TEST(SmmRangeRegisters, MtrrCapabilitySaysWhichFamiliesHaveThem) {
  struct Case {
    uint32_t family;
    bool packageRange;
  };
  const Case cases[] = {{0x106A0, false}, {0x206A0, false}, {0x206C0, false}, {0x206D0, true},
                        {0x206E0, true},  {0x206F0, true},  {0x306A0, false}};
  for (const Case& c : cases) {
    const sim::FamilyModel f = sim::FamilyModelFor(c.family);
    const uint64_t capability = f.msrs.at(0xFE).value;
    EXPECT_TRUE(capability & (1u << 11)) << std::hex << c.family << ": SMRR";
    EXPECT_EQ((capability >> 12) & 1, c.packageRange ? 1u : 0u) << std::hex << c.family;
    EXPECT_EQ(f.msrs.count(0x1F4) == 1 && f.msrs.count(0x1F5) == 1, c.packageRange) << std::hex << c.family;
    if (c.packageRange) {
      EXPECT_EQ(f.msrs.at(0x1F5).scope, sim::MsrScope::Core) << std::hex << c.family;
    }
  }
}

// Outside SMM the SMRR pair raises #GP on every access; so does a register
// MSR 0xFE does not promise, whatever the machine lists.
TEST(SmmRangeRegisters, OutsideSmmSmrrRaisesGeneralProtection) {
  struct Case {
    const char* what;
    const char* signature;
    std::string extra;
    std::vector<std::string> faults;
  };
  const Case cases[] = {
      {"SMRR outside SMM", "0x206a7", "",
       {"read 0x1f2: SMRR is accessible only in SMM", "write 0x1f2: SMRR is accessible only in SMM",
        "read 0x1f3: SMRR is accessible only in SMM", "write 0x1f3: SMRR is accessible only in SMM",
        "read 0x1f4: not implemented (MSR 0xFE bit 12, package range registers, is clear)",
        "write 0x1f4: not implemented (MSR 0xFE bit 12, package range registers, is clear)",
        "read 0x1f5: not implemented (MSR 0xFE bit 12, package range registers, is clear)",
        "write 0x1f5: not implemented (MSR 0xFE bit 12, package range registers, is clear)"}},
      {"MSR 0xFE without SMRR, though the machine lists the registers", "0x206a7",
       R"("msrs": {"0xfe": "0x50a", "0x1f2": 0, "0x1f3": 0})",
       {"read 0x1f2: not implemented (MSR 0xFE bit 11, SMRR, is clear)",
        "write 0x1f2: not implemented (MSR 0xFE bit 11, SMRR, is clear)",
        "read 0x1f3: not implemented (MSR 0xFE bit 11, SMRR, is clear)",
        "write 0x1f3: not implemented (MSR 0xFE bit 11, SMRR, is clear)",
        "read 0x1f4: not implemented (MSR 0xFE bit 12, package range registers, is clear)",
        "write 0x1f4: not implemented (MSR 0xFE bit 12, package range registers, is clear)",
        "read 0x1f5: not implemented (MSR 0xFE bit 12, package range registers, is clear)",
        "write 0x1f5: not implemented (MSR 0xFE bit 12, package range registers, is clear)"}},
      {"a family with the package range registers opens them outside SMM", "0x206d7", "",
       {"read 0x1f2: SMRR is accessible only in SMM", "write 0x1f2: SMRR is accessible only in SMM",
        "read 0x1f3: SMRR is accessible only in SMM", "write 0x1f3: SMRR is accessible only in SMM"}},
  };
  for (const Case& c : cases) {
    RunOnBootProcessor(OneProcessorMachine(c.signature, c.extra), [&](sim::Platform& platform) {
      const size_t before = platform.Msrs().Faults().size();
      for (uint32_t msr = 0x1F2; msr <= 0x1F5; ++msr) {
        ReadMsr64(msr);
        WriteMsr64(msr, 0x7F000006);
      }
      EXPECT_EQ(FaultsSince(platform, before), c.faults) << c.what;
    });
  }
}

// The pair of a core: written once, seen by its sibling thread, and locked
// by bit 10 of the mask until reset; values the processor refuses raise #GP.
TEST(SmmRangeRegisters, ThePackageRangePairIsTheCoresAndLocks) {
  const auto machine = testing_support::Machine(R"("signature": "0x206d7", "topology": {"coresPerPackage": 2, "threadsPerCore": 2})");
  RunOnBootProcessor(machine, [&](sim::Platform& platform) {
    const size_t before = platform.Msrs().Faults().size();
    WriteMsr64(0x1F4, 0x7F600006);
    WriteMsr64(0x1F5, 0xFFFE00000ull);
    WriteMsr64(0x1F4, 0x7F600102);       // reserved bits 11:8 and a reserved type
    WriteMsr64(0x1F5, 0x1000000000ull);  // bit 36 at a 36-bit width
    EXPECT_EQ(platform.Msrs().Peek(1, 0x1F4), 0x7F600006u) << "the sibling thread shares the core's pair";
    EXPECT_EQ(platform.Msrs().Peek(2, 0x1F4), 0u) << "the next core has its own";
    WriteMsr64(0x1F5, ReadMsr64(0x1F5) | 0x400);
    WriteMsr64(0x1F4, 0x7F700006);
    WriteMsr64(0x1F5, 0xFFFE00400ull);
    EXPECT_EQ(FaultsSince(platform, before),
              (std::vector<std::string>{
                  "write 0x1f4: package range base bits 11:8 are reserved",
                  "write 0x1f5: bits at or above the physical-address width",
                  "write 0x1f4: the package range registers are locked (MSR 0x1F5 bit 10)",
                  "write 0x1f5: the package range registers are locked (MSR 0x1F5 bit 10)"}));
    EXPECT_EQ(platform.Msrs().Peek(0, 0x1F4), 0x7F600006u);
    EXPECT_EQ(platform.Msrs().Peek(1, 0x1F5), 0xFFFE00400ull);
  });
}

TEST(SmmRangeRegisters, AMachineCanPresetThePairLocked) {
  RunOnBootProcessor(OneProcessorMachine("0x206f2", R"("msrs": {"0x1f5": "0x400"})"), [&](sim::Platform& platform) {
    const size_t before = platform.Msrs().Faults().size();
    EXPECT_EQ(ReadMsr64(0x1F5), 0x400u);
    WriteMsr64(0x1F4, 0x7F600006);
    EXPECT_EQ(FaultsSince(platform, before),
              (std::vector<std::string>{"write 0x1f4: the package range registers are locked (MSR 0x1F5 bit 10)"}));
  });
}

// A machine that gives MSR 0xFE bit 12 on a family without the registers
// gets them.
TEST(SmmRangeRegisters, MtrrCapabilityGivenByTheMachineBringsTheRegisters) {
  const sim::MachineDescription m = OneProcessorMachine("0x206a7", R"("msrs": {"0xfe": "0x1d0a"})");
  ASSERT_EQ(m.msrs.count(0x1F4), 1u);
  ASSERT_EQ(m.msrs.count(0x1F5), 1u);
  EXPECT_EQ(m.msrs.at(0x1F5).scope, sim::MsrScope::Core);
}

}  // namespace
