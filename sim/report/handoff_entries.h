// The report's view of what the module hands on: the CPU_PRIVATE_PPI it
// installed, and the BIST word of its self-test status codes.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "sim/platform/boot_runner.h"

namespace sim {

// The status code of a failed self-test, whose extended data carries the BIST.
constexpr uint32_t kSelfTestStatusValue = 0x00011004;

// The BIST word of a self-test status code's extended data (its whole
// record, header included) when that is a well-formed CPU_BIST_STATUS_DATA:
// HeaderSize 0x14, Size 4, the self-test data GUID.
std::optional<uint32_t> BistOfStatusData(const std::vector<uint8_t>& data);

// The boot's `cpuPrivatePpi` entry: null when the PPI was never installed.
// `hobs` is the boot's decoded HOB list, in which the PPI's CPU_INFO_HOB
// pointer is looked up.
nlohmann::json CpuPrivatePpiEntry(const std::optional<CpuPrivatePpiRecord>& ppi, const nlohmann::json& hobs);

}  // namespace sim
