// What a CPU_INFO_HOB holds, field by field, with one entry per processor
// record; a HOB too short for what it says it holds says so in its kind
// and is read no further than its length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>

namespace sim {

// `hob` points at the HOB's header, `length` is its HOB length.
nlohmann::json DecodeCpuInfoHob(const uint8_t* hob, size_t length);

}  // namespace sim
