// Splits a HOB list into its HOBs and says what each holds.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <vector>

namespace sim {

// One entry per HOB, end HOB included: type, guid, length, address, bytes,
// decoded. A list that runs past its bytes ends with an entry saying so.
nlohmann::json DecodeHobList(const std::vector<uint8_t>& bytes, uint32_t address);

}  // namespace sim
