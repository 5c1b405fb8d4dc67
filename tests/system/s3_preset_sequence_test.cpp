// Every preset booted normally and then resumed from S3, with the
// CpuS3Resume variable pointing at what the normal boot saved and without
// it. Both boots complete and park every AP; the resume leaves each
// processor as the normal boot left it, except where an S3 resume must
// differ (the table below, one reason a row), and where it does, it
// differs as it must.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "platform/cpu_smm_bases_hob.h"
#include "sim/report/report.h"
#include "sim/machine/presets.h"
#include "sim/platform/boot_runner.h"
#include "tests/support/handoff_view.h"
#include "tests/support/sim_fixture.h"
#include "tests/support/whole_boot.h"

namespace {

constexpr uint32_t kS3 = 0x11;
constexpr uint32_t kS3DataMissing = 0x03038008;
constexpr const char* kParked = "parked (halted, interrupts off)";
constexpr const char* kReturned = "returned to the foundation";

// The MSRs whose final value on a resume may differ from the normal boot's.
enum class OnResume {
  RelocationOnly,  // absent after the normal boot; on the resume written only when there is resume data
  Restored,        // the resume rewrites it from the policy: its value is the resume's own
};
struct S3Difference {
  uint32_t msr;
  OnResume kind;
  const char* reason;
};
const S3Difference kS3Differences[] = {
    {0x1F2, OnResume::RelocationOnly, "SMRR base: written in SMM by the relocation stub, where MSR 0xFE bit 11 is set"},
    {0x1F3, OnResume::RelocationOnly, "SMRR mask: as the base"},
    {0x1F4, OnResume::RelocationOnly,
     "package range base: programmed after the relocation by each core's first thread, where MSR 0xFE bit 12 is set"},
    {0x1F5, OnResume::RelocationOnly, "package range mask and lock: as the base"},
    {0x610, OnResume::Restored,
     "package power limit: a normal boot changes only bit 47; the end of PEI on a resume of a power-limit family "
     "writes the whole limit from the policy and locks it"},
};
// Not an MSR: the APs' local APICs, software-disabled (SVR bit 8) at the
// end of PEI of a resume, are checked on their own below; in xAPIC mode
// (every preset) that register is memory-mapped.

const S3Difference* DifferenceOf(uint32_t msr) {
  for (const S3Difference& d : kS3Differences)
    if (d.msr == msr) return &d;
  return nullptr;
}


class S3PresetSequence : public ::testing::TestWithParam<std::tuple<std::string, bool>> {};

std::vector<uint32_t> CodeValues(const sim::BootRecord& boot) {
  std::vector<uint32_t> values;
  for (const sim::StatusCodeRecord& c : boot.statusCodes) values.push_back(c.value);
  return values;
}

std::vector<uint32_t> PlanOf(const sim::BootRecord& boot) {
  const auto hob = testing_support::SmmBasesHobOf(boot);
  if (!hob) return {};
  CPU_SMM_BASES_HOB fixed;
  std::memcpy(&fixed, hob->bytes.data(), sizeof(fixed));
  std::vector<uint32_t> plan(fixed.NumberOfCpus);
  std::memcpy(plan.data(), hob->bytes.data() + sizeof(fixed), 4 * plan.size());
  return plan;
}

std::vector<std::pair<uint32_t, uint64_t>> TableEntries(const std::vector<uint8_t>& table) {
  std::vector<std::pair<uint32_t, uint64_t>> entries;
  for (size_t at = 0; at + 16 <= table.size(); at += 16) {
    uint32_t msr;
    uint64_t value;
    std::memcpy(&msr, table.data() + at, 4);
    std::memcpy(&value, table.data() + at + 8, 8);
    if (msr == 0) break;
    entries.emplace_back(msr, value);
  }
  return entries;
}

TEST_P(S3PresetSequence, TheResumeLeavesTheMachineAsTheNormalBootDidWhereItMust) {
  const auto& [presetName, variable] = GetParam();
  sim::MachineDescription machine = sim::LoadPreset(presetName);
  // A preset that gives its own CpuS3Resume names what lies there itself;
  // here the resume finds what the normal boot saved, or nothing.
  machine.cpuS3Resume.reset();
  machine.s3Resume.variable = variable;
  sim::BootOptions options;
  options.bootModes = {0, kS3};
  options.stuckAfter = std::chrono::milliseconds(20000);
  const sim::SequenceResult result = sim::RunBootSequence(machine, options);
  ASSERT_EQ(result.boots.size(), 2u);
  const sim::BootRecord& normal = result.boots[0];
  const sim::BootRecord& resume = result.boots[1];
  for (const sim::BootRecord* boot : {&normal, &resume}) {
    SCOPED_TRACE(boot == &normal ? "normal boot" : "S3 resume");
    ASSERT_EQ(boot->outcome, sim::BootOutcome::Completed) << boot->diagnosis;
    ASSERT_TRUE(boot->Clean()) << boot->diagnosis;
    EXPECT_EQ(boot->entryStatus, 0u);
    ASSERT_EQ(boot->processors.size(), machine.processors.size());
    for (const sim::ProcessorRecord& p : boot->processors)
      EXPECT_EQ(p.activity, boot->finalBspApicId == p.apicId ? kReturned : kParked) << "APIC ID " << p.apicId;
  }
  EXPECT_EQ(resume.cpuS3ResumeVariable.has_value(), variable);
  EXPECT_EQ(resume.finalBspApicId, normal.finalBspApicId);

  // The status codes are the normal boot's, and without the variable the
  // report that the resume data is missing, right after the first.
  std::vector<uint32_t> codes = CodeValues(normal);
  if (!variable) codes.insert(codes.begin() + 1, kS3DataMissing);
  EXPECT_EQ(CodeValues(resume), codes);

  // The SMBASE plan handed on is the same; the resume with data moves every
  // processor to it.
  const auto normalSmm = testing_support::SmmBasesHobOf(normal), resumeSmm = testing_support::SmmBasesHobOf(resume);
  ASSERT_TRUE(normalSmm && resumeSmm);
  EXPECT_EQ(resumeSmm->bytes, normalSmm->bytes);
  const std::vector<uint32_t> plan = PlanOf(resume);
  ASSERT_EQ(plan.size(), machine.processors.size());

  const uint64_t mtrrCap = machine.msrs.at(0xFE).value;
  const bool smrr = (mtrrCap & 0x800) != 0, packageRanges = (mtrrCap & 0x1000) != 0;
  const auto saved = TableEntries(normal.savedMtrrTable);
  ASSERT_FALSE(saved.empty());
  for (const sim::ProcessorRecord& p : resume.processors) {
    const sim::ProcessorRecord& before = testing_support::ProcessorOf(normal, p.apicId);
    SCOPED_TRACE("APIC ID " + sim::HexString(p.apicId));
    const bool bsp = resume.finalBspApicId == p.apicId;
    const bool firstThread = testing_support::ThreadOf(machine, p.apicId) == 0;

    EXPECT_EQ(before.smbase, 0x30000u);
    ASSERT_TRUE(p.moduleNumber.has_value());
    EXPECT_EQ(p.smbase, variable ? plan.at(*p.moduleNumber) : 0x30000u);
    EXPECT_EQ(p.smmEntries.size(), variable ? 1u : 0u);

    // Every MSR either boot wrote, and those a resume must write.
    std::set<uint32_t> msrs;
    for (const S3Difference& d : kS3Differences) msrs.insert(d.msr);
    for (const auto& [msr, value] : before.msrsWritten) msrs.insert(msr);
    for (const auto& [msr, value] : p.msrsWritten) msrs.insert(msr);
    for (uint32_t msr : msrs) {
      SCOPED_TRACE("MSR " + sim::HexString(msr));
      const auto was = testing_support::WrittenMsr(before, msr), is = testing_support::WrittenMsr(p, msr);
      const S3Difference* difference = DifferenceOf(msr);
      if (difference == nullptr) {
        EXPECT_TRUE(is && was);
        EXPECT_EQ(is, was) << "the resume must leave it as the normal boot did";
      } else if (difference->kind == OnResume::RelocationOnly) {
        EXPECT_FALSE(was) << difference->reason;
        const bool written = variable && (msr <= 0x1F3 ? smrr : packageRanges && firstThread);
        EXPECT_EQ(is.has_value(), written) << difference->reason;
      }
    }
    // The MTRRs the resume ends with are the table the normal boot saved,
    // or, without it, what the normal boot ended with: the same memory map.
    for (const auto& [msr, value] : saved) EXPECT_EQ(testing_support::WrittenMsr(p, msr), value) << sim::HexString(msr);
    EXPECT_EQ(p.memoryMap, before.memoryMap);
    // The end of PEI of a resume software-disables every AP's local APIC.
    EXPECT_EQ(before.svr & 0x100u, 0x100u);
    EXPECT_EQ(p.svr, bsp ? before.svr : before.svr & ~0x100u);
    EXPECT_EQ(p.x2apic, before.x2apic);
  }
}

INSTANTIATE_TEST_SUITE_P(Presets, S3PresetSequence,
                         ::testing::Combine(::testing::ValuesIn(testing_support::PresetNames()), ::testing::Bool()),
                         [](const auto& info) {
                           return testing_support::TestNameOf(std::get<0>(info.param)) +
                                  (std::get<1>(info.param) ? "_WithResumeData" : "_WithoutResumeVariable");
                         });

}  // namespace
