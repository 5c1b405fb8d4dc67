// The module's last work in a boot, seen from whole boots: what the end of
// PEI adds to the machine the entry left (the MSR writes of every processor,
// the local APICs, the global SMI enable), and that every AP ends parked.
// What the end of PEI wrote is the boot's MSR write log less that of the
// same machine booted with the End-of-PEI notification refused.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "sim/platform/boot_runner.h"
#include "sim/report/report.h"
#include "tests/support/handoff_view.h"
#include "tests/support/mp_fixture.h"
#include "tests/support/whole_boot.h"

using testing_support::Machine;

namespace {

constexpr const char* kParked = "parked (halted, interrupts off)";
constexpr const char* kReturned = "returned to the foundation";

struct Write {
  uint32_t msr;
  uint64_t value;
  bool operator==(const Write&) const = default;
};

void PrintTo(const Write& w, std::ostream* out) { *out << sim::HexString(w.msr) << "=" << sim::HexString(w.value); }

struct EndOfPei {
  testing_support::OneBoot boot;
  std::map<uint32_t, std::vector<Write>> writes;                 // per APIC ID, in order
  std::map<uint32_t, std::vector<sim::MsrWriteRecord>> records;  // the same, with their records
  std::vector<sim::StatusCodeRecord> codes;                      // reported after the entry's
};

// Boots `machine` twice, once as it is and once with NotifyPpi refused, and
// keeps what the first boot did beyond the second: on each processor its
// log must begin with the registers of the entry-only boot's log.
EndOfPei BootAndCompare(const sim::MachineDescription& machine) {
  sim::MachineDescription entryOnly = machine;
  entryOnly.serviceFailures.push_back({"NotifyPpi", 0, 0x80000009, ""});
  EndOfPei out{testing_support::BootOnce(machine), {}, {}, {}};
  const testing_support::OneBoot before = testing_support::BootOnce(entryOnly);
  EXPECT_TRUE(out.boot.boot().Clean()) << out.boot.boot().diagnosis;
  EXPECT_TRUE(before.boot().Clean()) << before.boot().diagnosis;
  std::map<uint32_t, std::vector<sim::MsrWriteRecord>> full, entry;
  for (const sim::MsrWriteRecord& r : out.boot.boot().msrWrites) full[machine.processors.at(r.cpu).apicId].push_back(r);
  for (const sim::MsrWriteRecord& r : before.boot().msrWrites) entry[machine.processors.at(r.cpu).apicId].push_back(r);
  for (const sim::ProcessorDescription& p : machine.processors) {
    const auto& all = full[p.apicId];
    const auto& first = entry[p.apicId];
    EXPECT_GE(all.size(), first.size()) << p.apicId;
    for (size_t i = 0; i < all.size(); ++i) {
      if (i < first.size()) {
        // Only the registers: a read-modify-write of a register the
        // processors share (a package's current limit with its lock, say)
        // writes what the one before left, and that order is the race's.
        EXPECT_EQ(sim::HexString(all[i].index), sim::HexString(first[i].index))
            << "APIC ID " << p.apicId << ", write " << i << ": the entry's part differs";
        continue;
      }
      out.writes[p.apicId].push_back({all[i].index, all[i].value});
      out.records[p.apicId].push_back(all[i]);
    }
  }
  const auto& codes = out.boot.boot().statusCodes;
  const size_t entryCodes = before.boot().statusCodes.size();
  if (codes.size() > entryCodes) out.codes.assign(codes.begin() + static_cast<long>(entryCodes), codes.end());
  return out;
}

// The writes of the final MTRRs on a normal boot (or an S3 resume without a
// table): the core's first thread turns its MTRRs off and clears the flash
// window's pair (the highest of ten); every thread turns them on again.
std::vector<Write> FlashWindowRemoved(bool firstThread) {
  if (!firstThread) return {{0x2FF, 0xC00}};
  return {{0x2FF, 0}, {0x212, 0}, {0x213, 0}, {0x2FF, 0xC00}};
}

std::vector<Write> Concat(std::vector<Write> a, const std::vector<Write>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

void ExpectEveryApParked(const sim::BootRecord& boot) {
  for (const sim::ProcessorRecord& p : boot.processors) {
    if (boot.finalBspApicId == p.apicId) {
      EXPECT_EQ(p.activity, kReturned);
    } else {
      EXPECT_EQ(p.activity, kParked) << "APIC ID " << p.apicId;
    }
  }
}

std::string S3Fields(const std::string& more = "") {
  return R"("bootMode": "s3", "topology": {"coresPerPackage": 2, "threadsPerCore": 2})" + (more.empty() ? "" : ", " + more);
}

// xAPIC base with the global enable, and the BSP flag.
uint64_t XApicBase(bool bsp) { return 0xFEE00800u | (bsp ? 0x100u : 0u); }

}  // namespace

// A normal boot: the flash window comes out of the MTRRs and the APs are
// parked; no power-limit, APIC or x2APIC work, and every local APIC stays
// software-enabled.
TEST(EndOfPei, ANormalBootRemovesTheFlashWindowAndParksEveryAp) {
  const auto machine = Machine(R"("topology": {"coresPerPackage": 2, "threadsPerCore": 2})");
  const EndOfPei run = BootAndCompare(machine);
  const sim::BootRecord& boot = run.boot.boot();
  ExpectEveryApParked(boot);
  EXPECT_TRUE(run.codes.empty());
  for (const sim::ProcessorRecord& p : boot.processors) {
    SCOPED_TRACE("APIC ID " + std::to_string(p.apicId));
    const bool firstThread = testing_support::ThreadOf(machine, p.apicId) == 0;
    EXPECT_EQ(run.writes.at(p.apicId), FlashWindowRemoved(firstThread));
    EXPECT_FALSE(p.x2apic);
    EXPECT_EQ(p.svr & 0x100u, 0x100u);
    EXPECT_FALSE(p.interruptFlag);
  }
}

// An S3 resume without resume data: the package power limit only on a
// power-limit family, every AP's local APIC software-disabled (the BSP's
// not), the flash window removed, every AP parked.
TEST(EndOfPei, AnS3ResumeRestoresThePowerLimitOnItsFamiliesAndSoftDisablesTheAps) {
  struct Case {
    const char* signature;
    bool powerLimit;
  };
  for (const Case& c : {Case{"0x206a7", true}, Case{"0x306a9", true}, Case{"0x206c2", false}}) {
    SCOPED_TRACE(c.signature);
    const auto machine = Machine(std::string(R"("signature": ")") + c.signature + R"(", )" + S3Fields());
    const EndOfPei run = BootAndCompare(machine);
    const sim::BootRecord& boot = run.boot.boot();
    ExpectEveryApParked(boot);
    EXPECT_TRUE(run.codes.empty());
    for (const sim::ProcessorRecord& p : boot.processors) {
      SCOPED_TRACE("APIC ID " + std::to_string(p.apicId));
      const bool firstThread = testing_support::ThreadOf(machine, p.apicId) == 0;
      const bool bsp = boot.finalBspApicId == p.apicId;
      std::vector<Write> expected = FlashWindowRemoved(firstThread);
      if (c.powerLimit) {
        ASSERT_TRUE(testing_support::WrittenMsr(p, 0x610));
        expected = Concat({{0x610, *testing_support::WrittenMsr(p, 0x610)}}, expected);
      }
      EXPECT_EQ(run.writes.at(p.apicId), expected);
      EXPECT_EQ(p.svr & 0x100u, bsp ? 0x100u : 0u);
      EXPECT_EQ(p.svr & 0xFFu, 0x0Fu);  // the vector stays
    }
  }
}

// An S3 resume with the table the boot before saved: the table on every
// processor, in its order, between the MTRRs turned off and on; every AP
// parked afterwards. The memory map is the table's everywhere.
TEST(EndOfPei, AnS3ResumeWritesTheSavedTableOnEveryProcessor) {
  std::vector<Write> table = {{0x200, 0x6}, {0x201, 0xF80000800}};
  for (uint32_t msr = 0x202; msr < 0x214; ++msr) table.push_back({msr, 0});
  std::string entries;
  for (const Write& w : table)
    entries += (entries.empty() ? "" : ", ") + std::string(R"({"msr": ")") + sim::HexString(w.msr) + R"(", "value": ")" +
               sim::HexString(w.value) + R"("})";
  const auto machine =
      Machine(S3Fields(R"("variables": {"CpuS3Resume": "0x9f000"}, "savedMtrrTable": [)" + entries + "]"));
  const EndOfPei run = BootAndCompare(machine);
  const sim::BootRecord& boot = run.boot.boot();
  ExpectEveryApParked(boot);
  EXPECT_TRUE(run.codes.empty());  // nothing refused
  const std::vector<sim::MemoryRange> map = {{0, 0xA0000, sim::kTypeWriteBack},
                                             {0xA0000, 0x100000, sim::kTypeUncacheable},
                                             {0x100000, 0x80000000, sim::kTypeWriteBack},
                                             {0x80000000, 1ull << 36, sim::kTypeUncacheable}};
  for (const sim::ProcessorRecord& p : boot.processors) {
    SCOPED_TRACE("APIC ID " + std::to_string(p.apicId));
    const bool firstThread = testing_support::ThreadOf(machine, p.apicId) == 0;
    const std::vector<Write> off = firstThread ? std::vector<Write>{{0x2FF, 0}} : std::vector<Write>{};
    EXPECT_EQ(run.writes.at(p.apicId), Concat(Concat(Concat({{0x610, *testing_support::WrittenMsr(p, 0x610)}}, off), table),
                                              {{0x2FF, 0xC00}}));
    EXPECT_EQ(p.memoryMap, map);
  }
}

// An S3 resume on a machine left in x2APIC mode. X2ApicAtHandoff 0: every
// processor leaves x2APIC mode (disabled first, the only way out), comes
// back in xAPIC mode set up as ProgramLocalApic sets it up, with SMIs off
// meanwhile and on again after, as they were. 1 or 2 (and no policy, which
// reads as 2): every processor stays in x2APIC mode, the APs
// software-disabled.
TEST(EndOfPei, X2ApicAtHandoffDecidesWhetherTheProcessorsReturnToXApicMode) {
  struct Case {
    const char* name;
    std::string setup;  // the "Setup" variable
    bool leave;
  };
  const Case cases[] = {
      {"X2ApicAtHandoff 0", R"({"patches": {"0x3c": "00"}})", true},
      {"X2ApicAtHandoff 1", R"({"patches": {"0x3c": "01"}})", false},
      {"X2ApicAtHandoff 2", R"({"patches": {"0x3c": "02"}})", false},
      {"no policy", "null", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto machine = Machine(R"("x2apicAtReset": true, "bootMode": "s3", "topology": {"coresPerPackage": 4},
                                    "variables": {"Setup": )" + c.setup + "}");
    const EndOfPei run = BootAndCompare(machine);
    const sim::BootRecord& boot = run.boot.boot();
    ExpectEveryApParked(boot);
    EXPECT_EQ(boot.smiControl & 1, 1u);
    for (const sim::ProcessorRecord& p : boot.processors) {
      SCOPED_TRACE("APIC ID " + std::to_string(p.apicId));
      const bool bsp = boot.finalBspApicId == p.apicId;
      std::vector<Write> apic;
      if (!bsp) apic.push_back({0x80F, 0x0F});  // the APs' soft disable: 0x10F less bit 8
      if (c.leave) {
        const uint64_t x2 = XApicBase(bsp) | 0x400;
        apic.push_back({0x1B, x2 & ~0xC00ull});
        apic.push_back({0x1B, XApicBase(bsp)});
      }
      const auto& writes = run.writes.at(p.apicId);
      ASSERT_GE(writes.size(), apic.size() + 1);
      // The power limit first, then the APIC writes, then the final MTRRs.
      EXPECT_EQ(writes[0].msr, 0x610u);
      EXPECT_EQ(std::vector<Write>(writes.begin() + 1, writes.begin() + 1 + static_cast<long>(apic.size())), apic);
      EXPECT_EQ(std::vector<Write>(writes.begin() + 1 + static_cast<long>(apic.size()), writes.end()),
                FlashWindowRemoved(true));
      for (const sim::MsrWriteRecord& r : run.records.at(p.apicId))
        if (r.index == 0x1B) {
          EXPECT_FALSE(r.globalSmiEnable) << "the APIC mode changed with SMIs on";
        }
      EXPECT_EQ(p.x2apic, !c.leave);
      if (c.leave) {
        EXPECT_EQ(p.svr, 0x10Fu);
        EXPECT_EQ(p.lint0, bsp ? 0x700u : 0x10000u);
        EXPECT_EQ(p.lint1, bsp ? 0x400u : 0x10000u);
        EXPECT_EQ(p.lapic[0x20 / 4] >> 24, p.apicId);  // the xAPIC ID register
      } else {
        EXPECT_EQ(p.svr & 0x100u, bsp ? 0x100u : 0u);
      }
    }
  }
}

// The global SMI enable around the return to xAPIC mode: held off during the
// change and set again only if it was on when the change began.
TEST(EndOfPei, TheGlobalSmiEnableIsRestoredOnlyIfItWasOn) {
  for (uint32_t atReset : {0u, 1u}) {
    SCOPED_TRACE("SMI control at reset " + std::to_string(atReset));
    const auto machine = Machine(R"("x2apicAtReset": true, "bootMode": "s3", "topology": {"coresPerPackage": 2},
                                    "smiControl": )" + std::to_string(atReset) +
                                 R"(, "variables": {"Setup": {"patches": {"0x3c": "00"}}})");
    const testing_support::OneBoot run = testing_support::BootOnce(machine);
    const sim::BootRecord& boot = run.boot();
    ASSERT_TRUE(boot.Clean()) << boot.diagnosis;
    size_t modeChanges = 0;
    for (const sim::MsrWriteRecord& r : boot.msrWrites) {
      if (r.index != 0x1B || (r.value & 0xC00) != 0) continue;  // the step to disabled
      ++modeChanges;
      EXPECT_FALSE(r.globalSmiEnable);
    }
    EXPECT_EQ(modeChanges, boot.processors.size());
    EXPECT_EQ(boot.smiControl & 1, atReset);
    for (const sim::ProcessorRecord& p : boot.processors) EXPECT_FALSE(p.x2apic) << p.apicId;
  }
}

// Processors whose x2APIC IDs share the low 8 bits share an initial APIC ID
// (CPUID 1 EBX bits 31:24), so in xAPIC mode they would answer to one ID:
// only one comes back per ID, the lowest-numbered, unless the BSP is among
// them; the BSP always comes back (the next phase sends and takes its
// interrupts through it). The others keep their local APIC disabled, and
// stay parked. An initial APIC ID of 255 is one like the others.
TEST(EndOfPei, OneProcessorPerInitialApicIdReturnsToXApicMode) {
  struct Case {
    const char* name;
    std::string topology;
    std::string cpuid;
    uint32_t bspApicId;
    std::vector<uint32_t> disabled;
  };
  const std::string ids = R"("apicIds": [0, 5, "0x105"], "coresPerPackage": 255)";
  const Case cases[] = {
      {"0x005 and 0x105: the lower number comes back", ids, "[]", 0, {0x105}},
      {"the BSP is 0x105: it comes back, 0x005 does not", ids,
       R"([{"leaf": "0x80000001", "ecx": 0, "apicId": 261}])", 0x105, {5}},
      {"initial APIC ID 255", R"("apicIds": [0, 1, "0xff"], "coresPerPackage": 255)", "[]", 0, {}},
      {"0x0ff and 0x1ff share 255", R"("apicIds": [0, "0xff", "0x1ff"], "coresPerPackage": 255)", "[]", 0, {0x1FF}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto machine = Machine(R"("x2apicAtReset": true, "bootMode": "s3", "topology": {)" + c.topology +
                                 R"(}, "cpuid": )" + c.cpuid + R"(, "variables": {"Setup": {"patches": {"0x3c": "00"}}})");
    const testing_support::OneBoot run = testing_support::BootOnce(machine);
    const sim::BootRecord& boot = run.boot();
    ASSERT_TRUE(boot.Clean()) << boot.diagnosis;
    ASSERT_EQ(boot.finalBspApicId, c.bspApicId);
    ExpectEveryApParked(boot);
    for (const sim::ProcessorRecord& p : boot.processors) {
      SCOPED_TRACE("APIC ID " + std::to_string(p.apicId));
      const bool bsp = boot.finalBspApicId == p.apicId;
      const bool disabled = std::find(c.disabled.begin(), c.disabled.end(), p.apicId) != c.disabled.end();
      EXPECT_FALSE(p.x2apic);
      const uint64_t apicBase = testing_support::WrittenMsr(p, 0x1B).value_or(0);
      if (disabled) {
        EXPECT_EQ(apicBase, 0xFEE00000u);
        EXPECT_EQ(p.svr & 0x100u, 0u);
      } else {
        EXPECT_EQ(apicBase, XApicBase(bsp));
        EXPECT_EQ(p.svr, 0x10Fu);
        EXPECT_EQ(p.lapic[0x20 / 4] >> 24, p.apicId & 0xFF);
      }
    }
  }
}

// Without the module's private PPI the callback has no MP context: it
// reports the missing service, changes nothing, and the APs stay in their
// dispatch loop.
TEST(EndOfPei, WithoutThePrivatePpiNothingIsChangedAndTheLossIsReported) {
  for (const char* mode : {"normal", "s3"}) {
    SCOPED_TRACE(mode);
    const auto machine =
        Machine(std::string(R"("bootMode": ")") + mode + R"(", "topology": {"coresPerPackage": 2, "threadsPerCore": 2},
                   "serviceFailures": [{"service": "LocatePpi", "ppi": "cpuPrivate", "status": "0x8000000e"}])");
    const EndOfPei run = BootAndCompare(machine);
    const sim::BootRecord& boot = run.boot.boot();
    ASSERT_EQ(run.codes.size(), 1u);
    EXPECT_EQ(run.codes[0].type, 0x80000002u);
    EXPECT_EQ(run.codes[0].value, 0x03038009u);
    EXPECT_EQ(run.codes[0].instance, 5u);
    for (const sim::ProcessorRecord& p : boot.processors) {
      SCOPED_TRACE("APIC ID " + std::to_string(p.apicId));
      EXPECT_EQ(run.writes.count(p.apicId), 0u);
      EXPECT_EQ(p.activity, boot.finalBspApicId == p.apicId ? kReturned : "idle");
      EXPECT_EQ(p.svr & 0x100u, 0x100u);
    }
  }
}

// A normal boot and then an S3 resume, as the platform runs them: each ends
// with every AP parked.
TEST(EndOfPei, EveryBootOfASequenceEndsWithTheApsParked) {
  sim::BootOptions options;
  options.bootModes = {0, 0x11};
  options.stuckAfter = std::chrono::milliseconds(20000);
  const sim::SequenceResult result = sim::RunBootSequence(
      Machine(R"("topology": {"coresPerPackage": 2, "threadsPerCore": 2}, "variables": {"CpuS3Resume": "0x9f000"})"),
      options);
  ASSERT_EQ(result.boots.size(), 2u);
  for (const sim::BootRecord& boot : result.boots) {
    SCOPED_TRACE("boot mode " + std::to_string(boot.bootMode));
    EXPECT_TRUE(boot.Clean()) << boot.diagnosis;
    ExpectEveryApParked(boot);
  }
}
