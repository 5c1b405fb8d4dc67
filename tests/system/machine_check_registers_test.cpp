// The machine-check registers as the simulated processors guard them, and
// the ordered record of every MSR write that lets a test check the order in
// which each processor wrote them.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "arch/access.h"
#include "mp/mp_services.h"
#include "sim/report/report.h"
#include "tests/support/mp_fixture.h"
#include "tests/support/sim_fixture.h"

using testing_support::Machine;
using testing_support::MpRun;
using testing_support::OneProcessorMachine;
using testing_support::RunOnBootProcessor;
using testing_support::WithNumberedProcessors;

// Writes MSRs on simulated processors and checks which writes are taken, which are refused and
// what the platform records of them. The first test gives each table row a machine of its own, so
// no write can influence the next row, and compares the register and the fault list after one
// write. The later tests read the write log: first for four processors running the same routine,
// where order within a processor must hold although the processors share one sequence, then for
// registers that have no value to show afterwards.
TEST(MachineCheckBanks, AStatusRegisterMayOnlyBeClearedAndBanksEndAtTheCount) {
  struct Case {
    const char* name;
    uint32_t msr;
    uint64_t value;
    const char* reason;  // nullptr: taken
  };
  // The addresses follow from the 0x508 in MSR 0x179. Its low byte gives 8 banks, 0 to 7, so the
  // last status is 0x401 + 4 * 7 = 0x41D and the last second control is 0x280 + 7 = 0x287. Bank
  // 8's registers 0x420, 0x421 and 0x288 lie just past the end. Bit 8 is set, so 0x17B exists.
  const Case cases[] = {
      {"clearing a status", 0x401, 0, nullptr},
      {"a status of the last bank", 0x41D, 0, nullptr},
      {"setting a status", 0x401, 0x8000000000000000ull, "a bank status register takes only 0"},
      {"setting a status of the last bank", 0x41D, 1, "a bank status register takes only 0"},
      {"enabling a control", 0x400, ~0ull, nullptr},
      {"an address register", 0x402, 0x1234, nullptr},
      {"a second control", 0x287, 0x40000000, nullptr},
      {"a status past the count", 0x421, 0, "not implemented"},
      {"a control past the count", 0x420, ~0ull, "not implemented"},
      {"a second control past the count", 0x288, 0, "not implemented"},
      {"global control where bit 8 promises it", 0x17B, ~0ull, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // MSR 0x401 starts with a nonzero error, so that clearing it is a visible change and a refused
    // write has something to preserve.
    RunOnBootProcessor(OneProcessorMachine("0x206a7", R"("msrs": {"0x179": "0x508", "0x401": "0x8800000000000005"})"),
                       [&](sim::Platform& platform) {
                         // Must be read before the write. A register the machine lacks has no
                         // value, which counts as 0 here and again in the comparison after a
                         // refusal.
                         const uint64_t before = platform.Msrs().Peek(0, c.msr).value_or(0);
                         WriteMsr64(c.msr, c.value);
                         const auto faults = platform.Msrs().Faults();
                         if (c.reason == nullptr) {
                           EXPECT_TRUE(faults.empty());
                           // Peek gives an optional, so a register left without a value fails this
                           // comparison, even where the written value is 0.
                           EXPECT_EQ(platform.Msrs().Peek(0, c.msr), c.value);
                         } else {
                           // Exactly one fault, and fatal, because the next line indexes it.
                           ASSERT_EQ(faults.size(), 1u);
                           EXPECT_EQ(faults[0].reason, c.reason);
                           EXPECT_EQ(platform.Msrs().Peek(0, c.msr).value_or(0), before);
                         }
                       });
  }
}

namespace {

// What the machine-check set-up does on each processor: clear every status,
// then enable every control; and one write the processor refuses.
void ClearThenEnable(UINT32, UINT32 banks) {
  // With 3 banks this clears 0x401, 0x405 and 0x409, and the last loop sets 0x400, 0x404 and
  // 0x408. Together with the refused write that makes 7 writes on each processor.
  for (UINT32 i = 0; i < banks; ++i) WriteMsr64(0x401 + 4 * i, 0);
  // Bank 0's status takes only 0, so this write faults. Its place between the two loops makes it
  // the fourth write, index 3 in the checks below.
  WriteMsr64(0x401, 1);
  for (UINT32 i = 0; i < banks; ++i) WriteMsr64(0x400 + 4 * i, ~0ull);
}

}  // namespace

// Each processor's writes in the order it made them, with the value the
// register then held and whether #GP refused it; the sequence orders the
// writes of all processors.
TEST(MsrWriteLog, KeepsEveryProcessorsWritesInOrderWithTheirOutcome) {
  WithNumberedProcessors(Machine(R"("topology": {"coresPerPackage": 2, "threadsPerCore": 2}, "msrs": {"0x179": "0x403"})"),
                         [](MpRun& run) {
                           // Counts the writes already in the log when the run starts, so that the
                           // totals below cover this run alone.
                           const size_t before = run.platform.MsrWrites().size();
                           MpRunOnAllCpus(run.context, kTrue, kFalse, kTrue, ClearThenEnable, 3);
                           const auto all = run.platform.MsrWrites();
                           // Two cores of two threads are 4 processors, with 7 writes each: 28 new
                           // records. The refused writes are among them.
                           ASSERT_EQ(all.size(), before + 4 * 7);
                           // The sequence is the position in the whole log, earlier writes
                           // included.
                           for (size_t k = 0; k < all.size(); ++k) EXPECT_EQ(all[k].sequence, k);
                           std::map<uint32_t, size_t> perCpu;
                           for (size_t k = before; k < all.size(); ++k) perCpu[all[k].cpu]++;
                           // Together with the total this shows that 4 different processors wrote;
                           // the loop below checks 7 for each.
                           EXPECT_EQ(perCpu.size(), 4u);

                           for (uint32_t cpu = 0; cpu < 4; ++cpu) {
                             SCOPED_TRACE(cpu);
                             std::vector<sim::MsrWriteRecord> mine;
                             // The log of one processor may hold earlier writes of other
                             // registers. The range 0x400 to 0x40B covers the registers of banks 0
                             // to 2.
                             for (const sim::MsrWriteRecord& r : run.platform.MsrWrites(cpu))
                               if (r.index >= 0x400 && r.index < 0x40C) mine.push_back(r);
                             const uint32_t order[] = {0x401, 0x405, 0x409, 0x401, 0x400, 0x404, 0x408};
                             ASSERT_EQ(mine.size(), 7u);
                             for (size_t k = 0; k < 7; ++k) {
                               SCOPED_TRACE(k);
                               EXPECT_EQ(mine[k].cpu, cpu);
                               EXPECT_EQ(mine[k].index, order[k]);
                               // Index 3 is the refused write: the log keeps the attempted value
                               // 1, while the register still holds the 0 from the first pass.
                               // Indexes 0 to 2 wrote 0, and 4 to 6 wrote all ones and kept them.
                               EXPECT_EQ(mine[k].refused, k == 3);
                               EXPECT_EQ(mine[k].value, k == 3 ? 1 : (k < 3 ? 0 : ~0ull));
                               EXPECT_EQ(mine[k].valueAfter, k < 4 ? 0 : ~0ull);
                               if (k > 0) {
                                 // Greater, not one more: writes of the other processors may come
                                 // in between.
                                 EXPECT_GT(mine[k].sequence, mine[k - 1].sequence);
                               }
                             }
                           }
                         });
}

// Registers the MSR file holds no value of have none after the write.
TEST(MsrWriteLog, ARegisterWithoutAValueHasNoneAfterTheWrite) {
  RunOnBootProcessor(OneProcessorMachine("0x206a7", R"("msrs": {"0x1aa": {"writableMask": "0xff"}})"),
                     [&](sim::Platform& platform) {
                       // The mask 0xff lets the low byte through, so 0x1234 leaves 0x34.
                       WriteMsr64(0x1AA, 0x1234);
                       // MSR 0x79 triggers a microcode update and keeps no value, so the log has
                       // none to show even though the write itself is accepted.
                       WriteMsr64(0x79, 0xFFFF0000);
                       // The machine has no such register: this write takes the #GP and is logged
                       // all the same.
                       WriteMsr64(0x1234, 5);
                       const auto log = platform.MsrWrites(0);
                       ASSERT_EQ(log.size(), 3u);
                       EXPECT_EQ(log[0].valueAfter, 0x34u) << "the writable bits only";
                       EXPECT_FALSE(log[0].refused);
                       EXPECT_EQ(log[1].valueAfter, std::nullopt);
                       EXPECT_FALSE(log[1].refused) << "a refused update is no #GP";
                       EXPECT_EQ(log[2].valueAfter, std::nullopt);
                       EXPECT_TRUE(log[2].refused);
                     });
}
