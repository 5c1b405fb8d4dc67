// The PEI Foundation a fuzz target hands the module: the services table with
// the PPIs the target installs, pool blocks of exactly the size asked for
// (so that AddressSanitizer stops a use past one), a HOB list the target
// owns, HOBs created as blocks of their own size, and the status codes the
// module reports.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/pei_services.h"

namespace fuzz {

struct ReportedCode {
  uint32_t type, value, instance;
};

struct Pei {
  struct Ppi {
    const EFI_GUID* guid;
    void* ppi;
  };
  std::vector<Ppi> ppis;
  // Allocations fail from this call on (0: never).
  unsigned failPoolFrom = 0;
  unsigned poolCalls = 0;
  std::vector<void*> pool;
  bool failCreateHob = false;
  std::vector<void*> createdHobs;
  void* hobList = nullptr;
  uint32_t bootMode = 0;
  std::vector<ReportedCode> codes;
};

// Clears the foundation (freeing every block of the last input) and answers
// the services pointer the module is given.
const EFI_PEI_SERVICES** ResetPei();
// Frees every block the module was given; called at the end of each input,
// so that LeakSanitizer sees only what the module itself loses.
void ReleasePei();
Pei& ThePei();

}  // namespace fuzz
