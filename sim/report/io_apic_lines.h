// The I/O APIC registers a boot wrote, decoded for the readable report.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace sim {

// One line per redirection entry written (its number, vector, delivery mode,
// mask, trigger, polarity and destination, with the raw registers), one per
// other register; from the report's "ioApic" object (index to value).
std::vector<std::string> IoApicLines(const nlohmann::json& ioApic);

}  // namespace sim
