// The name of a function of this program by its address, for the timeline's
// procedures: read from the program's own symbol table, so that every
// procedure the module hands out is named without a list to keep up.
#pragma once

#include <cstdint>
#include <string>

namespace sim {

// "ProgramLocalApic", "(anonymous namespace)::LoadMicrocode"; the address
// in hex when no function of the symbol table holds it (a stripped program).
std::string ProcedureName(uint32_t address);

// The same name, or "" when no function holds the address.
std::string FunctionNameAt(uint32_t address);

// Where this program is loaded: an offset from here (as `addr2line -e` takes
// it) is an address of this process.
uint32_t ProgramLoadAddress();

}  // namespace sim
