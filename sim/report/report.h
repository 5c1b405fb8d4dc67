// What a boot sequence came out with, as the machine-readable report
// (docs/report-format.md) and as the readable text procinit-sim prints.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "sim/platform/boot_runner.h"

namespace sim {

// Numbers are "0x..." strings throughout the report.
std::string HexString(uint64_t value);
std::string HexBytes(const uint8_t* bytes, size_t length);

nlohmann::json BuildJsonReport(const SequenceResult& result);
// The readable report, rendered from the JSON one so that both say the same.
std::string RenderTextReport(const nlohmann::json& report);

}  // namespace sim
