// Whole boots for tests that look at the registers every processor ended
// with: one boot of a machine, the value a processor left in an MSR, and the
// registers the report finds the processors disagreeing on.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "sim/machine/machine_description.h"
#include "sim/platform/boot_runner.h"

namespace testing_support {

struct OneBoot {
  sim::SequenceResult result;
  const sim::BootRecord& boot() const { return result.boots.at(0); }
};

// Boots `machine` once, in its own boot mode. Fails the test unless exactly
// one boot ran.
OneBoot BootOnce(const sim::MachineDescription& machine);

// The value `p` left in `msr`; none when it never wrote the register.
std::optional<uint64_t> WrittenMsr(const sim::ProcessorRecord& p, uint32_t msr);

// What a table of cases expects WrittenMsr to give: a value, or kNotWritten.
using ExpectedMsr = std::optional<uint64_t>;
constexpr std::nullopt_t kNotWritten = std::nullopt;

// The MSRs the report lists as disagreeing (written by several processors,
// ended with different values), with the values they ended with.
std::map<uint32_t, std::set<uint64_t>> ReportedDisagreements(const OneBoot& boot);

// The SMT thread within its core of the processor with this APIC ID.
uint32_t ThreadOf(const sim::MachineDescription& machine, uint32_t apicId);

// Lays `bytes` into the machine's Setup variable at `offset`, the variable
// present from then on (zero-filled at the format's size if it was absent).
void PatchSetup(sim::MachineDescription& machine, uint32_t offset, const std::vector<uint8_t>& bytes);

}  // namespace testing_support
