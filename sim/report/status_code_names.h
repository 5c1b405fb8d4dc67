// The meaning of the status codes the module reports, as the report names them.
#pragma once

#include <cstdint>
#include <string>

namespace sim {

std::string StatusCodeMeaning(uint32_t type, uint32_t value);

}  // namespace sim
