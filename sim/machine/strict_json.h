// JSON text read strictly for machine descriptions: a key given twice in
// one object and a number too large for a double are errors that name where
// they are, instead of the last key winning or the reader giving up.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace sim {

// Throws MachineFormatError: "<where>: <what>" for a repeated key or a
// number out of range ("machine" for the top-level object), "not valid JSON:
// ..." for text that is no JSON.
nlohmann::json ParseJsonStrictly(const std::string& text);

}  // namespace sim
