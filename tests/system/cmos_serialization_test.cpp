// CMOS accesses of processors running at once: in the automatic turbo mode
// every processor reads (and the first to find it 0 writes) the saved turbo
// ratio in CMOS 0x51 at the same time. The module serializes them, so that
// no index write of one processor comes between another's index write and
// its data access; the platform would call that a "cmos" fault.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "tests/support/power_machines.h"

namespace {

class CmosSerialization : public testing::TestWithParam<uint64_t> {};

TEST_P(CmosSerialization, EveryProcessorRunsTheTurboStepAndNoAccessesInterleave) {
  // 32 processors, jitter at many seam operations so that their accesses
  // meet in ever other orders.
  const sim::MachineDescription machine = testing_support::PresetWith(
      "sig-206d7-2p8c2t", R"("timing": {"seed": )" + std::to_string(GetParam()) +
                              R"(, "jitter": {"perTenThousand": 300, "maxSleepUs": 5}})");
  const sim::SequenceResult result = testing_support::BootSequence(machine);
  ASSERT_EQ(result.boots.size(), 1u);
  const sim::BootRecord& boot = result.boots[0];
  EXPECT_TRUE(boot.Clean()) << boot.diagnosis;
  for (const sim::PlatformFault& f : boot.faults) EXPECT_NE(f.kind, "cmos") << f.detail;
  // Every processor did access CMOS, and one of them saved the ratio.
  ASSERT_EQ(boot.cmosIndexWrites.size(), machine.processors.size());
  for (const sim::ProcessorDescription& p : machine.processors)
    EXPECT_GE(boot.cmosIndexWrites.at(p.apicId), 1u) << "APIC ID " << p.apicId;
  EXPECT_EQ(boot.cmos.bytes[0x51], 0x21);  // MSR 0x1AD bits 7:0 of the family
}

INSTANTIATE_TEST_SUITE_P(Seeds, CmosSerialization, testing::Values(1, 2, 3, 4, 5));

}  // namespace
