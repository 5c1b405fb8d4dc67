// A normal boot followed by an S3 resume of the same machine: the resume
// finds the CpuS3Resume variable pointing at the MTRR table a later phase
// of the boot before saved (the MTRRs the BSP ended it with), or the
// machine's own table, or no variable at all; and the module reads what it
// finds.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "platform/cpu_private_ppi.h"
#include "sim/platform/boot_runner.h"
#include "tests/support/mp_fixture.h"
#include "tests/support/whole_boot.h"

using testing_support::Machine;

namespace {

constexpr uint32_t kS3 = 0x11;
constexpr const char* kFourProcessors = R"("topology": {"coresPerPackage": 2, "threadsPerCore": 2})";

sim::SequenceResult Boots(const std::string& fields, std::vector<uint32_t> modes) {
  sim::BootOptions options;
  options.bootModes = std::move(modes);
  options.stuckAfter = std::chrono::milliseconds(20000);
  return sim::RunBootSequence(Machine(fields), options);
}

std::vector<std::pair<uint32_t, uint64_t>> Entries(const std::vector<uint8_t>& table) {
  std::vector<std::pair<uint32_t, uint64_t>> entries;
  for (size_t at = 0; at + 16 <= table.size(); at += 16) {
    uint32_t msr;
    uint64_t value;
    std::memcpy(&msr, table.data() + at, 4);
    std::memcpy(&value, table.data() + at + 8, 8);
    entries.emplace_back(msr, value);
  }
  return entries;
}

// What the module kept of the variable: S3ResumeData of its private PPI.
uint32_t ResumeDataKept(const sim::BootRecord& boot) {
  EXPECT_TRUE(boot.cpuPrivatePpi && boot.cpuPrivatePpi->bytes);
  if (!boot.cpuPrivatePpi || !boot.cpuPrivatePpi->bytes) return ~0u;
  uint32_t data;
  std::memcpy(&data, boot.cpuPrivatePpi->bytes->data() + offsetof(CPU_PRIVATE_PPI, S3ResumeData), 4);
  return data;
}

const sim::ProcessorRecord& FinalBsp(const sim::BootRecord& boot) {
  for (const sim::ProcessorRecord& p : boot.processors)
    if (boot.finalBspApicId && p.apicId == *boot.finalBspApicId) return p;
  ADD_FAILURE() << "no processor the entry returned on";
  return boot.processors.at(0);
}

TEST(S3ResumeSequence, TheResumeFindsTheMtrrsTheBootBeforeEndedWith) {
  const sim::SequenceResult r = Boots(kFourProcessors, {0, kS3});
  ASSERT_EQ(r.boots.size(), 2u);
  const sim::BootRecord& normal = r.boots[0];
  const sim::BootRecord& resume = r.boots[1];
  ASSERT_EQ(normal.outcome, sim::BootOutcome::Completed) << normal.diagnosis;
  ASSERT_EQ(resume.outcome, sim::BootOutcome::Completed) << resume.diagnosis;

  // The saved table: eleven fixed ranges, the family's ten pairs, a terminator,
  // each with the value the BSP ended the normal boot with.
  const auto saved = Entries(normal.savedMtrrTable);
  ASSERT_EQ(saved.size(), 11u + 20u + 1u);
  const std::vector<uint32_t> order = {0x250, 0x258, 0x259, 0x268, 0x269, 0x26A, 0x26B, 0x26C, 0x26D, 0x26E, 0x26F};
  for (size_t i = 0; i < order.size(); ++i) EXPECT_EQ(saved[i].first, order[i]);
  for (size_t i = 0; i < 20; ++i) EXPECT_EQ(saved[11 + i].first, 0x200 + i);
  EXPECT_EQ(saved.back(), (std::pair<uint32_t, uint64_t>{0, 0}));
  const sim::ProcessorRecord& bsp = FinalBsp(normal);
  for (size_t i = 0; i + 1 < saved.size(); ++i) {
    const std::optional<uint64_t> written = testing_support::WrittenMsr(bsp, saved[i].first);
    ASSERT_TRUE(written) << std::hex << saved[i].first;
    EXPECT_EQ(saved[i].second, *written) << std::hex << saved[i].first;
  }
  EXPECT_NE(saved[11].second, 0u) << "the plan's first pair is in the table";

  // The resume: the variable points at it, and the module kept that.
  EXPECT_FALSE(normal.s3Table);
  ASSERT_TRUE(resume.s3Table);
  EXPECT_EQ(resume.s3Table->source, "saved by the boot before");
  EXPECT_EQ(resume.s3Table->address, sim::kDefaultSavedMtrrTableAddress);
  EXPECT_EQ(resume.s3Table->bytes, normal.savedMtrrTable);
  EXPECT_EQ(resume.cpuS3ResumeVariable, sim::kDefaultSavedMtrrTableAddress);
  EXPECT_EQ(ResumeDataKept(resume), sim::kDefaultSavedMtrrTableAddress);
  EXPECT_EQ(ResumeDataKept(normal), 0u);
  // At the end of PEI the module writes what it found on every processor.
  for (const sim::ProcessorRecord& p : resume.processors)
    for (size_t i = 0; i + 1 < saved.size(); ++i)
      EXPECT_EQ(testing_support::WrittenMsr(p, saved[i].first), saved[i].second)
          << "APIC ID " << p.apicId << " MSR " << std::hex << saved[i].first;
}

TEST(S3ResumeSequence, WhatTheMachineSaysOfTheSavedState) {
  struct Case {
    const char* what;
    std::string fields;
    std::vector<uint32_t> modes;
    std::optional<uint32_t> variable;
    std::optional<std::string> source;
    uint32_t tableAddress;
  };
  const std::string hostile =
      R"("s3Resume": {"tableAddress": "0x50000"}, "savedMtrrTable": [{"msr": "0x1a0", "value": 1}, {"msr": "0x200", "value": 6}])";
  const Case cases[] = {
      {"a resume as the first boot finds no saved table and no variable", "", {kS3}, std::nullopt, std::nullopt, 0},
      {"the machine's own table, entries that are no MTRRs among them", hostile, {kS3}, 0x50000, "machine", 0x50000},
      {"the machine's own table wins over the saved one", hostile, {0, kS3}, 0x50000, "machine", 0x50000},
      {"no variable although a table was saved", R"("s3Resume": {"variable": false})", {0, kS3}, std::nullopt,
       "saved by the boot before", sim::kDefaultSavedMtrrTableAddress},
      {"a variable given as a number is the machine's, and so is what lies there",
       R"("variables": {"CpuS3Resume": "0x60000"})", {0, kS3}, 0x60000, std::nullopt, 0},
      {"raw bytes of the machine's own, no terminator among them", R"("s3Resume": {"tableBytes": "00020000 00000000 0600000000000000"})",
       {0, kS3}, sim::kDefaultSavedMtrrTableAddress, "machine", sim::kDefaultSavedMtrrTableAddress},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const sim::SequenceResult r = Boots(c.fields, c.modes);
    ASSERT_EQ(r.boots.size(), c.modes.size());
    const sim::BootRecord& resume = r.boots.back();
    ASSERT_EQ(resume.outcome, sim::BootOutcome::Completed) << resume.diagnosis;
    EXPECT_EQ(resume.cpuS3ResumeVariable, c.variable);
    EXPECT_EQ(ResumeDataKept(resume), c.variable.value_or(0));
    ASSERT_EQ(resume.s3Table.has_value(), c.source.has_value());
    if (!c.source) continue;
    EXPECT_EQ(resume.s3Table->source, *c.source);
    EXPECT_EQ(resume.s3Table->address, c.tableAddress);
    if (*c.source == "machine" && c.tableAddress == 0x50000) {
      EXPECT_EQ(Entries(resume.s3Table->bytes),
                (std::vector<std::pair<uint32_t, uint64_t>>{{0x1A0, 1}, {0x200, 6}, {0, 0}}));
    }
  }
}

}  // namespace
