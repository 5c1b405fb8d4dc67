// Names the function of this executable that holds an address, from the
// executable's own symbol table, so that a sweep can say which function of
// the module made a call (the foundation records the caller as an offset
// from the load address).
#pragma once

#include <cstdint>
#include <string>

namespace sweep {

// The demangled name, without its parameter list, of the function whose
// code holds `offset` (from the executable's load address); "" when the
// executable carries no symbol table or no function holds it.
std::string FunctionAt(uint32_t offset);

}  // namespace sweep
