// What a CPU_SMM_BASES_HOB holds: the SMRAM layout and the SMBASE planned for
// every processor. Read from raw bytes at the offsets of the hand-off layout;
// a HOB too short for its fixed part or for the SMBASEs its count asks for
// says so in its kind and is read no further than its length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>

#include "platform/guid.h"

namespace sim {

// AB1BBFF5-2655-4E78-B442-0D264844B428
constexpr EFI_GUID kCpuSmmBasesHobGuid = {0xAB1BBFF5, 0x2655, 0x4E78, {0xB4, 0x42, 0x0D, 0x26, 0x48, 0x44, 0xB4, 0x28}};

// `hob` points at the HOB's header, `length` is its HOB length.
nlohmann::json DecodeSmmBasesHob(const uint8_t* hob, size_t length);

}  // namespace sim
