// Whole S3 resumes and the SMBASE relocation, seen from the machine they
// leave: a normal boot, then the resume with what that boot saved. Before the
// resume the test fills the default SMBASE window (0x30000 to 0x3FFFF) and
// all of SMRAM with a pattern, as the resumed system's memory holds
// something; afterwards it checks every processor's SMM entries, SMBASE and
// SMM range registers, and every byte of those memories: what the
// relocation must change, and that nothing else changed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "platform/cpu_smm_bases_hob.h"
#include "sim/platform/boot_runner.h"
#include "tests/support/handoff_view.h"
#include "tests/support/mp_fixture.h"
#include "tests/support/whole_boot.h"

using testing_support::Machine;

namespace {

constexpr uint32_t kS3 = 0x11;
constexpr uint32_t kSmramSize = 0x800000;
constexpr uint32_t kWindow = 0x30000, kWindowSize = 0x10000;  // the default SMBASE's 64 KB
constexpr const char* kParked = "parked (halted, interrupts off)";
constexpr const char* kReturned = "returned to the foundation";

// What the resumed system left in memory: no byte 0, and no two
// neighbours alike, so that a shifted or partial restore shows.
uint8_t Pattern(uint32_t address) {
  const uint32_t v = address * 0x9E3779B1u;
  const uint8_t b = static_cast<uint8_t>((v >> 24) ^ (v >> 11));
  return b == 0 ? 0x5A : b;
}

// The pattern of a range, made once per range (8 MB of SMRAM is laid and
// compared in every boot).
const std::vector<uint8_t>& PatternOf(uint32_t base, uint32_t size) {
  static std::map<std::pair<uint32_t, uint32_t>, std::vector<uint8_t>> made;
  std::vector<uint8_t>& bytes = made[{base, size}];
  if (bytes.empty())
    for (uint32_t i = 0; i < size; ++i) bytes.push_back(Pattern(base + i));
  return bytes;
}

uint32_t SmramBaseOf(const sim::MachineDescription& machine) {
  return (machine.smramBaseRegister & 0xFC000000u) + 0x03000000u;
}

struct Memory {
  std::vector<uint8_t> window;  // 0x30000 to 0x3FFFF
  std::vector<uint8_t> smram;   // S to S + 8 MB
};

struct Resume {
  sim::SequenceResult result;
  Memory after;  // the resume's memory at its end
  const sim::BootRecord& normal() const { return result.boots.at(0); }
  const sim::BootRecord& resume() const { return result.boots.at(1); }
};

// A normal boot and an S3 resume of `machine` (or the resume alone, when
// the machine gives its own table); the pattern laid before the resume.
Resume BootAndResume(const sim::MachineDescription& machine, std::vector<uint32_t> modes = {0, kS3},
                     std::chrono::milliseconds stuckAfter = std::chrono::milliseconds(20000)) {
  Resume out;
  const size_t resumeAt = modes.size() - 1;
  const uint32_t s = SmramBaseOf(machine);
  sim::BootOptions options;
  options.bootModes = modes;
  options.stuckAfter = stuckAfter;
  options.hooks.beforeFirmware = [&](sim::Platform& platform, size_t boot) {
    if (boot != resumeAt) return;
    auto* window = static_cast<uint8_t*>(platform.Memory().Map(kWindow, kWindowSize));
    auto* smram = static_cast<uint8_t*>(platform.Memory().Map(s, kSmramSize));
    ASSERT_TRUE(window && smram);
    const std::vector<uint8_t>& windowBytes = PatternOf(kWindow, kWindowSize);
    const std::vector<uint8_t>& smramBytes = PatternOf(s, kSmramSize);
    std::copy(windowBytes.begin(), windowBytes.end(), window);
    std::copy(smramBytes.begin(), smramBytes.end(), smram);
  };
  options.hooks.afterBoot = [&](sim::Platform& platform, size_t boot) {
    if (boot != resumeAt) return;
    auto* window = static_cast<const uint8_t*>(platform.Memory().Map(kWindow, kWindowSize));
    auto* smram = static_cast<const uint8_t*>(platform.Memory().Map(s, kSmramSize));
    out.after.window.assign(window, window + kWindowSize);
    out.after.smram.assign(smram, smram + kSmramSize);
  };
  out.result = sim::RunBootSequence(machine, options);
  EXPECT_EQ(out.result.boots.size(), modes.size());
  while (out.result.boots.size() < 2) out.result.boots.insert(out.result.boots.begin(), sim::BootRecord{});
  return out;
}

std::vector<uint32_t> PlanOf(const sim::BootRecord& boot, uint32_t* bspNumber) {
  const auto hob = testing_support::SmmBasesHobOf(boot);
  EXPECT_TRUE(hob.has_value());
  if (!hob) return {};
  CPU_SMM_BASES_HOB fixed;
  std::memcpy(&fixed, hob->bytes.data(), sizeof(fixed));
  *bspNumber = fixed.BspCpuNumber;
  std::vector<uint32_t> plan(fixed.NumberOfCpus);
  std::memcpy(plan.data(), hob->bytes.data() + sizeof(fixed), 4 * plan.size());
  return plan;
}

std::vector<uint32_t> CodeValues(const sim::BootRecord& boot) {
  std::vector<uint32_t> values;
  for (const sim::StatusCodeRecord& c : boot.statusCodes) values.push_back(c.value);
  return values;
}

// The writes of one MSR in the boot, by the writer's APIC ID.
std::map<uint32_t, std::vector<uint64_t>> WritesOf(const sim::BootRecord& boot, const sim::MachineDescription& machine,
                                                   uint32_t msr) {
  std::map<uint32_t, std::vector<uint64_t>> out;
  for (const sim::MsrWriteRecord& w : boot.msrWrites)
    if (w.index == msr) out[machine.processors.at(w.cpu).apicId].push_back(w.value);
  return out;
}

void ExpectEveryApParked(const sim::BootRecord& boot) {
  for (const sim::ProcessorRecord& p : boot.processors)
    EXPECT_EQ(p.activity, boot.finalBspApicId == p.apicId ? kReturned : kParked) << "APIC ID " << p.apicId;
}

struct Range {
  uint32_t begin, end;
};

// Nothing of the default SMBASE window changed, nor of SMRAM but the
// `marks` and the `cleared` ranges (all zero).
void ExpectMemoryAsLaid(const Resume& run, uint32_t s, const std::map<uint32_t, uint8_t>& marks = {},
                        const std::vector<Range>& cleared = {}) {
  EXPECT_EQ(run.after.window, PatternOf(kWindow, kWindowSize)) << "low memory at 0x30000 to 0x3FFFF changed";
  std::vector<uint8_t> expected = PatternOf(s, kSmramSize);
  for (const Range& r : cleared) std::fill(expected.begin() + (r.begin - s), expected.begin() + (r.end - s), 0);
  for (const auto& [address, value] : marks) expected.at(address - s) = value;
  ASSERT_EQ(run.after.smram.size(), kSmramSize);
  size_t differing = 0;
  for (uint32_t i = 0; i < kSmramSize; ++i)
    if (run.after.smram[i] != expected[i] && differing++ < 8)
      ADD_FAILURE() << "SMRAM at " << std::hex << s + i << " holds " << int{run.after.smram[i]} << ", expected "
                    << int{expected[i]};
  EXPECT_EQ(differing, 0u);
}

// How many instructions the stub runs on its way to RSM: the processor that
// finds the counter at 0 clears 0x2000 and 0x80000 dwords (a STOSD and a
// LOOP each) on top of the common path; SMRR adds its two writes.
struct StubPath {
  uint64_t first, later;
};
constexpr StubPath kWithSmrr{1064992, 24}, kWithoutSmrr{1064983, 15};

enum class PackageRanges { None, Programmed, PresetLocked };

struct Case {
  const char* name;  // the test's
  const char* what;
  std::string fields;
  uint32_t bspNumber;
  std::vector<uint32_t> codes;  // of the resume, in order
  bool smrr;
  PackageRanges packageRanges;
};

constexpr uint32_t kEntry = 0x10000, kApInit = 0x11007, kBspSelection = 0x11005, kSmmInit = 0x11008,
                   kNoUpdate = 0x1100D;

const Case kRelocationCases[] = {
    {"OneProcessor", "one processor", "", 0, {kEntry, kNoUpdate, kApInit, kSmmInit}, true, PackageRanges::None},
    {"TwoPackagesWithSmt", "two packages with SMT and package range registers",
     R"("signature": "0x206d7", "topology": {"packages": 2, "coresPerPackage": 2, "threadsPerCore": 2})", 0,
     {kEntry, kNoUpdate, kApInit, kSmmInit}, true, PackageRanges::Programmed},
    {"X2ApicMode", "x2APIC mode", R"("x2apicAtReset": true, "topology": {"coresPerPackage": 2, "threadsPerCore": 2})", 0,
     {kEntry, kNoUpdate, kApInit, kSmmInit}, true, PackageRanges::None},
    {"BspStaysOnApicId5", "the BSP stays on APIC ID 5, the least-featured, where the firmware started",
     R"("signature": "0x206d7", "topology": {"packages": 2, "coresPerPackage": 2, "threadsPerCore": 2, "bsp": 5},
        "cpuid": [{"leaf": "0x80000001", "ecx": 0, "apicId": 5}])",
     5, {kEntry, kNoUpdate, kApInit, kSmmInit}, true, PackageRanges::Programmed},
    {"Bsp32Of36", "36 processors, the BSP number 32: past the first block of 30 APs",
     R"("topology": {"coresPerPackage": 18, "threadsPerCore": 2, "bsp": 32},
        "cpuid": [{"leaf": "0x80000001", "ecx": 0, "apicId": 32}])",
     32, {kEntry, kNoUpdate, kApInit, kSmmInit}, true, PackageRanges::None},
    {"BspMovesToNumber3", "the BSP moves to the least-featured processor, number 3",
     R"("topology": {"coresPerPackage": 4}, "cpuid": [{"leaf": "0x80000001", "ecx": 0, "apicId": 3}])", 3,
     {kEntry, kNoUpdate, kApInit, kBspSelection, kSmmInit}, true, PackageRanges::None},
    {"NoSmrr", "no SMRR (MSR 0xFE bit 11 clear)",
     R"("msrs": {"0xfe": "0x50a"}, "topology": {"coresPerPackage": 2, "threadsPerCore": 2})", 0,
     {kEntry, kNoUpdate, kApInit, kSmmInit}, false, PackageRanges::None},
    {"PackageRangesPresetLocked", "package range pairs preset locked",
     R"("signature": "0x206d7", "msrs": {"0x1f5": "0x400"}, "topology": {"packages": 2, "coresPerPackage": 2, "threadsPerCore": 2})",
     0, {kEntry, kNoUpdate, kApInit, kSmmInit}, true, PackageRanges::PresetLocked},
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.what; }

class S3SmmRelocation : public ::testing::TestWithParam<Case> {};

TEST_P(S3SmmRelocation, EveryProcessorIsRelocatedInTurnAndNothingElseChanges) {
  const Case& c = GetParam();
  const sim::MachineDescription machine = Machine(c.fields);
  const uint32_t s = SmramBaseOf(machine);
  const Resume run = BootAndResume(machine);
  const sim::BootRecord& boot = run.resume();
  ASSERT_EQ(boot.outcome, sim::BootOutcome::Completed) << boot.diagnosis;
  ASSERT_TRUE(boot.Clean()) << boot.diagnosis;
  ASSERT_EQ(boot.cpuS3ResumeVariable, sim::kDefaultSavedMtrrTableAddress);
  EXPECT_EQ(CodeValues(boot), c.codes);

  uint32_t bspNumber = ~0u;
  const std::vector<uint32_t> plan = PlanOf(boot, &bspNumber);
  ASSERT_EQ(plan.size(), machine.processors.size());
  EXPECT_EQ(bspNumber, c.bspNumber);
  const StubPath path = c.smrr ? kWithSmrr : kWithoutSmrr;

  // By processor number: each took one SMI of its own, entered the stub
  // at the default entry point and left with its planned SMBASE, the one
  // before it out of SMM before it went in.
  std::vector<const sim::ProcessorRecord*> byNumber(plan.size());
  for (const sim::ProcessorRecord& p : boot.processors) {
    ASSERT_TRUE(p.moduleNumber && *p.moduleNumber < plan.size()) << "APIC ID " << p.apicId;
    byNumber[*p.moduleNumber] = &p;
  }
  std::map<uint32_t, uint8_t> marks;  // SMRAM bytes the relocation writes
  for (uint32_t n = 0; n < plan.size(); ++n) {
    const sim::ProcessorRecord& p = *byNumber[n];
    SCOPED_TRACE("processor " + std::to_string(n) + ", APIC ID " + std::to_string(p.apicId));
    EXPECT_EQ(p.bsp, n == c.bspNumber);
    EXPECT_EQ(p.smbase, plan[n]);
    ASSERT_EQ(p.smmEntries.size(), 1u);
    const sim::SmmEntryRecord& e = p.smmEntries[0];
    EXPECT_EQ(e.smbase, 0x30000u) << "entered at 0x38000";
    EXPECT_EQ(e.smbaseAfter, plan[n]);
    EXPECT_TRUE(e.resumed) << e.fault;
    EXPECT_EQ(e.entrySequence, 2u * n);
    EXPECT_EQ(e.exitSequence, 2u * n + 1);
    EXPECT_EQ(e.instructions, n == 0 ? path.first : path.later) << "only the first clears the reserved region";
    for (uint32_t b = 0; b < 4; ++b) marks[plan[n] + 0x8004 + b] = b == 0 ? 1 : 0;

    const auto smrrBase = testing_support::WrittenMsr(p, 0x1F2), smrrMask = testing_support::WrittenMsr(p, 0x1F3);
    if (c.smrr) {
      EXPECT_EQ(smrrBase, uint64_t{s | 6});
      EXPECT_EQ(smrrMask, 0xFF800800u);
    } else {
      EXPECT_FALSE(smrrBase || smrrMask) << "SMRR written without support";
    }
  }
  // The SMIs: one per processor, each sent to itself, in number order.
  ASSERT_EQ(boot.smis.size(), plan.size());
  for (uint32_t n = 0; n < plan.size(); ++n) {
    EXPECT_EQ(boot.smis[n].senderApicId, byNumber[n]->apicId);
    EXPECT_EQ(boot.smis[n].targetApicId, byNumber[n]->apicId);
    EXPECT_EQ(boot.smis[n].fate, "taken");
  }

  // The package range pair: once per core, from its first thread, with
  // its package's base; locked. Left alone where the machine locked it.
  const auto bases = WritesOf(boot, machine, 0x1F4), masks = WritesOf(boot, machine, 0x1F5);
  if (c.packageRanges != PackageRanges::Programmed) {
    EXPECT_TRUE(bases.empty() && masks.empty());
  } else {
    const uint64_t mask = ((uint64_t{1} << machine.physicalAddressBits) - 1) & ~uint64_t{0x1FFFFF};
    for (const sim::ProcessorDescription& d : machine.processors) {
      SCOPED_TRACE("APIC ID " + std::to_string(d.apicId));
      if (d.thread != 0) {
        EXPECT_FALSE(bases.count(d.apicId) || masks.count(d.apicId)) << "a second thread wrote its core's pair";
        continue;
      }
      const uint64_t base = s + (d.package == 0 ? 0x600000u : 0x700000u);
      EXPECT_EQ(bases.count(d.apicId) ? bases.at(d.apicId) : std::vector<uint64_t>{}, std::vector<uint64_t>{base | 6});
      EXPECT_EQ(masks.count(d.apicId) ? masks.at(d.apicId) : std::vector<uint64_t>{},
                (std::vector<uint64_t>{mask, mask | 0x400}));
    }
  }
  EXPECT_TRUE(boot.msrFaults.empty());
  ExpectEveryApParked(boot);

  // Memory: the window at 0x30000 given back whole; in SMRAM the marks
  // at every new SMBASE + 0x8004 and the two cleared parts of the
  // reserved region (S + 0x500000, 0x8000 bytes; S + 0x600000, 2 MB).
  ExpectMemoryAsLaid(run, s, marks, {{s + 0x500000, s + 0x508000}, {s + 0x600000, s + 0x800000}});
}

INSTANTIATE_TEST_SUITE_P(Machines, S3SmmRelocation, ::testing::ValuesIn(kRelocationCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

constexpr const char* kFourProcessors = R"("topology": {"coresPerPackage": 2, "threadsPerCore": 2})";
constexpr uint32_t kServiceMissing = 0x03038009, kS3DataMissing = 0x03038008;

// Nothing of the relocation: every processor kept the default SMBASE and
// never entered SMM, no SMI was sent, no SMM range register written, and
// memory holds what the resumed system left; the plan is handed on all the
// same.
void ExpectNothingRelocated(const Resume& run, const sim::MachineDescription& machine, bool packageRanges) {
  const sim::BootRecord& boot = run.resume();
  for (const sim::ProcessorRecord& p : boot.processors) {
    SCOPED_TRACE("APIC ID " + std::to_string(p.apicId));
    EXPECT_EQ(p.smbase, 0x30000u);
    EXPECT_TRUE(p.smmEntries.empty());
  }
  EXPECT_TRUE(boot.smis.empty());
  EXPECT_TRUE(WritesOf(boot, machine, 0x1F2).empty());
  EXPECT_TRUE(WritesOf(boot, machine, 0x1F3).empty());
  EXPECT_EQ(WritesOf(boot, machine, 0x1F4).empty(), !packageRanges);
  uint32_t bspNumber = ~0u;
  EXPECT_EQ(PlanOf(boot, &bspNumber).size(), machine.processors.size()) << "the plan is still handed on";
  EXPECT_EQ(testing_support::CodesWithValue(boot, kSmmInit).size(), 1u);
  ExpectMemoryAsLaid(run, SmramBaseOf(machine));
}

// On hardware the BSP would wait for the stub for ever; the sim ends the
// boot as stuck and names the processor whose SMI was lost.
TEST(S3SmmRelocationBoot, AProcessorThatNeverAnswersItsSmiLeavesTheBootStuckAndNamed) {
  const sim::MachineDescription machine =
      Machine(std::string(kFourProcessors) + R"(, "processorOverrides": [{"apicId": 2, "answersSmi": false}])");
  const Resume run = BootAndResume(machine, {0, kS3}, std::chrono::milliseconds(500));
  ASSERT_EQ(run.normal().outcome, sim::BootOutcome::Completed) << run.normal().diagnosis;
  const sim::BootRecord& boot = run.resume();
  EXPECT_EQ(boot.outcome, sim::BootOutcome::Stuck);
  EXPECT_FALSE(boot.entryReturned);
  EXPECT_NE(boot.diagnosis.find("APIC ID 0x2: its SMI (sent by APIC ID 0x2 at"), std::string::npos) << boot.diagnosis;
  EXPECT_NE(boot.diagnosis.find("lost: the processor does not answer SMIs"), std::string::npos) << boot.diagnosis;
  // Processors 0 and 1 went before it; 3 never got its turn.
  for (const sim::ProcessorRecord& p : boot.processors) {
    SCOPED_TRACE("APIC ID " + std::to_string(p.apicId));
    EXPECT_EQ(p.smmEntries.size(), p.apicId < 2 ? 1u : 0u);
    EXPECT_EQ(p.smbase == 0x30000u, p.apicId >= 2);
  }
}

// No resume data: no variable, or one that holds 0. The plan is handed on,
// nothing is relocated.
TEST(S3SmmRelocationBoot, WithoutResumeDataNothingIsRelocated) {
  struct Case {
    const char* what;
    std::string fields;
    std::vector<uint32_t> codes;
  };
  const Case cases[] = {
      {"no CpuS3Resume", R"("s3Resume": {"variable": false})", {kEntry, kS3DataMissing, kNoUpdate, kApInit, kSmmInit}},
      {"CpuS3Resume 0", R"("variables": {"CpuS3Resume": "0x0"})", {kEntry, kNoUpdate, kApInit, kSmmInit}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The package range registers too are left alone without resume data.
    const sim::MachineDescription machine =
        Machine(R"("signature": "0x206d7", "topology": {"packages": 2, "coresPerPackage": 2, "threadsPerCore": 2}, )" +
                c.fields);
    const Resume run = BootAndResume(machine);
    const sim::BootRecord& boot = run.resume();
    ASSERT_TRUE(boot.Clean()) << boot.diagnosis;
    EXPECT_EQ(CodeValues(boot), c.codes);
    ExpectNothingRelocated(run, machine, false);
    ExpectEveryApParked(boot);
  }
}

// The pool that keeps what lies at 0x38000 and 0x3FC00 cannot be had: the
// failure is reported and nothing is relocated, as nothing could be given
// back; the package range pairs, which do not depend on it, are programmed.
// Only that allocation fails: the end of PEI finds its PPI and parks the APs.
TEST(S3SmmRelocationBoot, WithoutItsSaveBufferNothingIsRelocated) {
  const std::string fields = R"("signature": "0x206d7", "bootMode": "s3", "topology": {"packages": 2, "coresPerPackage": 2, "threadsPerCore": 2},
      "savedMtrrTable": [{"msr": "0x200", "value": "0x6"}, {"msr": "0x201", "value": "0xf80000800"}])";
  // Where the buffer's allocation falls among the boot's pool allocations.
  const Resume reference = BootAndResume(Machine(fields), {kS3});
  ASSERT_TRUE(reference.resume().Clean()) << reference.resume().diagnosis;
  uint32_t before = 0;
  bool found = false;
  for (const sim::AllocationRecord& a : reference.resume().allocations) {
    if (a.service != "AllocatePool") continue;
    if (a.size == 0x490) {
      found = true;
      break;
    }
    ++before;
  }
  ASSERT_TRUE(found) << "the resume allocates the save buffer";

  const sim::MachineDescription machine =
      Machine(fields + R"(, "serviceFailures": [{"service": "AllocatePool", "times": 1, "after": )" + std::to_string(before) + "}]");
  const Resume run = BootAndResume(machine, {kS3});
  const sim::BootRecord& boot = run.resume();
  ASSERT_TRUE(boot.Clean()) << boot.diagnosis;
  ASSERT_TRUE(boot.cpuS3ResumeVariable.has_value());
  const std::vector<uint32_t> codes = CodeValues(boot);
  ASSERT_GE(codes.size(), 2u);
  EXPECT_EQ(std::vector<uint32_t>(codes.end() - 2, codes.end()), (std::vector<uint32_t>{kSmmInit, kServiceMissing}));
  EXPECT_EQ(boot.statusCodes.back().instance, 3u) << "a pool allocation failed";
  ExpectNothingRelocated(run, machine, true);
  ExpectEveryApParked(boot);
}

}  // namespace
