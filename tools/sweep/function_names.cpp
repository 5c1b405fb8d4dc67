#include "tools/sweep/function_names.h"

#include <cxxabi.h>
#include <elf.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <vector>

namespace sweep {
namespace {

struct Function {
  uint32_t start, size;
  std::string name;
};

std::string Demangled(const char* mangled) {
  int status = 0;
  char* text = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string name = status == 0 && text != nullptr ? text : mangled;
  std::free(text);
  // "(anonymous namespace)::Foo(int, char)" -> "Foo": the sweep's tables
  // name functions, not overloads or the file they are local to.
  for (size_t at; (at = name.find("(anonymous namespace)::")) != std::string::npos;) name.erase(at, 23);
  const size_t paren = name.find('(');
  return paren == std::string::npos ? name : name.substr(0, paren);
}

// The FUNC symbols of the executable's .symtab, by address. A position-
// independent executable's symbol values are offsets from its load address
// already; a fixed one's are addresses, and its load address is its first
// segment's, which dladdr reports as the base, so both read as offsets once
// the lowest segment address is taken off.
std::vector<Function> ReadFunctions() {
  std::ifstream in("/proc/self/exe", std::ios::binary);
  std::vector<char> image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<Function> out;
  if (image.size() < sizeof(Elf32_Ehdr)) return out;
  Elf32_Ehdr eh;
  std::memcpy(&eh, image.data(), sizeof(eh));
  if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS32) return out;
  auto section = [&](size_t i) {
    Elf32_Shdr sh{};
    const size_t at = eh.e_shoff + i * sizeof(Elf32_Shdr);
    if (at + sizeof(sh) <= image.size()) std::memcpy(&sh, image.data() + at, sizeof(sh));
    return sh;
  };
  uint32_t lowest = UINT32_MAX;
  for (size_t i = 0; i < eh.e_phnum; ++i) {
    Elf32_Phdr ph{};
    const size_t at = eh.e_phoff + i * sizeof(Elf32_Phdr);
    if (at + sizeof(ph) > image.size()) break;
    std::memcpy(&ph, image.data() + at, sizeof(ph));
    if (ph.p_type == PT_LOAD) lowest = std::min(lowest, ph.p_vaddr & ~0xFFFu);
  }
  if (lowest == UINT32_MAX) lowest = 0;
  for (size_t i = 0; i < eh.e_shnum; ++i) {
    const Elf32_Shdr sh = section(i);
    if (sh.sh_type != SHT_SYMTAB) continue;
    const Elf32_Shdr strings = section(sh.sh_link);
    for (size_t at = sh.sh_offset; at + sizeof(Elf32_Sym) <= sh.sh_offset + sh.sh_size && at + sizeof(Elf32_Sym) <= image.size();
         at += sizeof(Elf32_Sym)) {
      Elf32_Sym sym;
      std::memcpy(&sym, image.data() + at, sizeof(sym));
      if (ELF32_ST_TYPE(sym.st_info) != STT_FUNC || sym.st_value == 0) continue;
      const size_t nameAt = strings.sh_offset + sym.st_name;
      if (nameAt >= image.size()) continue;
      const char* name = image.data() + nameAt;
      if (std::memchr(name, 0, image.size() - nameAt) == nullptr) continue;
      out.push_back({sym.st_value - lowest, std::max<uint32_t>(sym.st_size, 1), Demangled(name)});
    }
  }
  std::sort(out.begin(), out.end(), [](const Function& a, const Function& b) { return a.start < b.start; });
  return out;
}

}  // namespace

std::string FunctionAt(uint32_t offset) {
  static std::once_flag once;
  static std::vector<Function> functions;
  std::call_once(once, [] { functions = ReadFunctions(); });
  // A return address points just past the call, which may be the first byte
  // after its function; look one byte back.
  const uint32_t inside = offset == 0 ? 0 : offset - 1;
  auto it = std::upper_bound(functions.begin(), functions.end(), inside,
                             [](uint32_t value, const Function& f) { return value < f.start; });
  if (it == functions.begin()) return "";
  --it;
  return inside < it->start + it->size ? it->name : "";
}

}  // namespace sweep
