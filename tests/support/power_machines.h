// Machines for the power set-up tests and what their boots leave behind: a
// preset with some fields changed, a processor's final power registers, the
// writes of the uncore ratio byte and the registers processors disagree on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/machine/machine_description.h"
#include "sim/platform/boot_runner.h"
#include "tests/support/whole_boot.h"

namespace testing_support {

// The built-in preset `name` with `changes` (the inside of a JSON object)
// laid over it: "msrs" and "variables" entries are merged one by one,
// "cpuid" entries are appended, any other field replaces the preset's.
sim::MachineDescription PresetWith(const std::string& name, const std::string& changes);

// Every boot of the sequence the machine runs into (a flex-ratio reset adds
// one), in the machine's own boot mode.
sim::SequenceResult BootSequence(const sim::MachineDescription& machine);

// The values written, in order, to the uncore ratio byte: PCI bus 0xFF,
// device 10, function 0, offset 0xD8, one byte wide.
std::vector<uint32_t> UncoreRatioWrites(const sim::BootRecord& boot);

// Those of `msrs` that processors wrote with different final values in boot
// `index`, as the report lists them ("0x1ad" style names). Only some
// registers must agree: the APIC base, for one, differs by the BSP flag.
std::vector<std::string> Disagreements(const sim::SequenceResult& result, size_t index,
                                       const std::vector<uint32_t>& msrs);

}  // namespace testing_support
