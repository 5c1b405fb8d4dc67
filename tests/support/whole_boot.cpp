/*
 * Boots a machine through the sequence runner and reads back what the processors left in their
 * MSRs, from the records or from the JSON report. It also prepares the machine beforehand, by
 * patching its Setup bytes, which must happen before BootOnce is called.
 */
#include "tests/support/whole_boot.h"

#include <gtest/gtest.h>

#include "sim/report/report.h"

namespace testing_support {

OneBoot BootOnce(const sim::MachineDescription& machine) {
  sim::BootOptions options;
  options.stuckAfter = std::chrono::milliseconds(20000);
  OneBoot one{sim::RunBootSequence(machine, options)};
  EXPECT_EQ(one.result.boots.size(), 1u) << machine.name;
  // After the failure above, an empty record is added so that boot(), which uses at(0), does not
  // throw.
  if (one.result.boots.empty()) one.result.boots.emplace_back();
  return one;
}

std::optional<uint64_t> WrittenMsr(const sim::ProcessorRecord& p, uint32_t msr) {
  auto it = p.msrsWritten.find(msr);
  if (it == p.msrsWritten.end()) return std::nullopt;
  return it->second;
}

std::map<uint32_t, std::set<uint64_t>> ReportedDisagreements(const OneBoot& boot) {
  const nlohmann::json report = sim::BuildJsonReport(boot.result);
  std::map<uint32_t, std::set<uint64_t>> out;
  for (const nlohmann::json& d : report["boots"][0]["disagreements"]) {
    // Base 16 accepts the 0x prefix, so "0x1ad" parses to 429.
    const uint32_t msr = static_cast<uint32_t>(std::stoul(d["msr"].get<std::string>(), nullptr, 16));
    for (const nlohmann::json& v : d["values"])
      out[msr].insert(std::stoull(v["value"].get<std::string>(), nullptr, 16));
  }
  return out;
}

uint32_t ThreadOf(const sim::MachineDescription& machine, uint32_t apicId) {
  for (const sim::ProcessorDescription& p : machine.processors)
    if (p.apicId == apicId) return p.thread;
  ADD_FAILURE() << "no processor with APIC ID " << apicId;
  return 0;
}

void PatchSetup(sim::MachineDescription& machine, uint32_t offset, const std::vector<uint8_t>& bytes) {
  constexpr size_t kFormatSetupSize = 0x90D;
  if (!machine.setup.present) {
    machine.setup.present = true;
    machine.setup.bytes.assign(kFormatSetupSize, 0);
  }
  // A failed assertion returns from this function before any byte is written. With the 0x90D-byte
  // default, one byte at 0x90C fits and two do not.
  ASSERT_LE(offset + bytes.size(), machine.setup.bytes.size()) << "the patch runs past the end of Setup";
  for (size_t i = 0; i < bytes.size(); ++i) machine.setup.bytes[offset + i] = bytes[i];
}

}  // namespace testing_support
