/*
 * Names a code address of the running process from the ELF symbol table of its own executable. The
 * first lookup reads /proc/self/exe, demangles its function symbols and keeps them in a map
 * ordered by start address; later lookups only search that map. When the file can't be read or
 * isn't 32-bit ELF, the map stays empty and lookups give "" or, through ProcedureName, hex.
 */
#include "sim/platform/procedure_names.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <vector>

#include "sim/common/hex.h"

namespace sim {

namespace {

struct Function {
  uint32_t size;
  std::string name;
};

// A mangled name as C++ writes it, without its parameter list.
std::string Demangled(const char* mangled) {
  int status = 0;
  // The demangler allocates its result with malloc, so it is released with free, which also
  // accepts the null of a failed call. On failure the mangled text itself is the name.
  char* text = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string name = status == 0 && text != nullptr ? text : mangled;
  std::free(text);
  size_t depth = 0;
  // Scanning backwards finds the "(" that matches the last ")", so parentheses nested in the
  // parameters don't end the search. In "f(void (*)(int))" depth goes 1, 2, 1, 2, 1 and reaches 0
  // at the bracket after f, leaving "f".
  for (size_t i = name.size(); i-- > 0;) {
    if (name[i] == ')') ++depth;
    // "(anonymous namespace)" is 21 characters long and belongs to the name, so a group that
    // spells it is passed over.
    if (name[i] == '(' && depth > 0 && --depth == 0 && name.compare(i, 21, "(anonymous namespace)") != 0) {
      name.resize(i);
      break;
    }
  }
  return name;
}

template <typename T>
bool ReadAt(const std::vector<char>& file, size_t offset, T* out) {
  // The first test keeps the subtraction from wrapping; adding sizeof(T) to a huge offset could
  // overflow instead.
  if (offset > file.size() || file.size() - offset < sizeof(T)) return false;
  std::copy(file.begin() + offset, file.begin() + offset + sizeof(T), reinterpret_cast<char*>(out));
  return true;
}

// The functions of the program's .symtab by their address in this process.
std::map<uint32_t, Function> LoadFunctions() {
  std::map<uint32_t, Function> functions;
  // The load address of the program (a position-independent executable is
  // placed anywhere): where this very function's object begins.
  Dl_info self{};
  if (dladdr(reinterpret_cast<void*>(&LoadFunctions), &self) == 0) return functions;
  std::ifstream in("/proc/self/exe", std::ios::binary);
  const std::vector<char> file{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  Elf32_Ehdr header;
  if (!ReadAt(file, 0, &header) || header.e_ident[EI_CLASS] != ELFCLASS32) return functions;
  // Symbol values of an ET_DYN file are relative to its load address: 0x1234 loaded at 0x56555000
  // becomes 0x56556234. Other executables hold final addresses and need no bias.
  const uint32_t bias = header.e_type == ET_DYN ? static_cast<uint32_t>(reinterpret_cast<uintptr_t>(self.dli_fbase)) : 0;
  for (uint32_t i = 0; i < header.e_shnum; ++i) {
    Elf32_Shdr symbols, strings;
    if (!ReadAt(file, header.e_shoff + size_t{i} * header.e_shentsize, &symbols) || symbols.sh_type != SHT_SYMTAB)
      continue;
    // The sh_link of a symbol table is the section index of its string table.
    if (!ReadAt(file, header.e_shoff + size_t{symbols.sh_link} * header.e_shentsize, &strings)) continue;
    for (uint32_t at = 0; at + sizeof(Elf32_Sym) <= symbols.sh_size; at += sizeof(Elf32_Sym)) {
      Elf32_Sym symbol;
      if (!ReadAt(file, symbols.sh_offset + at, &symbol) || ELF32_ST_TYPE(symbol.st_info) != STT_FUNC) continue;
      const size_t nameAt = size_t{strings.sh_offset} + symbol.st_name;
      // A value of 0 marks a function that is not defined in this file, such as an import.
      if (symbol.st_value == 0 || symbol.st_name >= strings.sh_size || nameAt >= file.size()) continue;
      std::string mangled;
      for (size_t c = nameAt; c < file.size() && file[c] != '\0'; ++c) mangled += file[c];
      // Symbols that share an address overwrite each other, so the last one read gives the name.
      functions[symbol.st_value + bias] = {symbol.st_size, Demangled(mangled.c_str())};
    }
  }
  return functions;
}

}  // namespace

std::string FunctionNameAt(uint32_t address) {
  static std::once_flag loaded;
  static std::map<uint32_t, Function> functions;
  // Threads that arrive during the load wait for it to finish. The map isn't changed afterwards,
  // so searching it needs no lock.
  std::call_once(loaded, [] { functions = LoadFunctions(); });
  // upper_bound finds the first function that starts after the address, so the one before it is
  // the only candidate.
  auto it = functions.upper_bound(address);
  if (it != functions.begin()) {
    --it;
    // A function at 0x100 of size 0x20 holds 0x11f but not 0x120. A symbol of size 0 counts as one
    // byte, so its exact start still matches.
    if (address - it->first < std::max<uint32_t>(it->second.size, 1)) return it->second.name;
  }
  return "";
}

std::string ProcedureName(uint32_t address) {
  std::string name = FunctionNameAt(address);
  return name.empty() ? Hex(address) : name;
}

uint32_t ProgramLoadAddress() {
  Dl_info self{};
  if (dladdr(reinterpret_cast<void*>(&ProgramLoadAddress), &self) == 0) return 0;
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(self.dli_fbase));
}

}  // namespace sim
