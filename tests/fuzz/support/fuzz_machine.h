// The processor a fuzz target hosts module code on: the fuzz flavour of the
// seam (arch/access.h). It holds a few registers the target sets up and asks
// the target about every MSR write and every physical mapping; any other
// privileged access (ports, memory-mapped writes, an MSR or memory-mapped
// register nobody set up) stops the run, since none of the module code under
// fuzzing may touch anything it was not given.
#pragma once

#include <cstdint>

namespace fuzz {

struct Machine {
  // MSRs the processor answers; a read of any other stops the run.
  struct Msr {
    uint32_t index;
    uint64_t value;
  };
  static constexpr unsigned kMaxMsrs = 48;
  Msr msrs[kMaxMsrs];
  unsigned msrCount;

  // CPUID leaves (subleaf ignored); other leaves answer zeros.
  struct Leaf {
    uint32_t leaf;
    uint32_t regs[4];  // eax, ebx, ecx, edx
  };
  static constexpr unsigned kMaxLeaves = 8;
  Leaf leaves[kMaxLeaves];
  unsigned leafCount;

  // Memory-mapped registers the target reads; any other read stops the run.
  struct Mmio {
    uint32_t address;
    uint32_t value;
  };
  static constexpr unsigned kMaxMmio = 4;
  Mmio mmio[kMaxMmio];
  unsigned mmioCount;

  // Every MSR write goes here; null: any MSR write stops the run. The hook
  // aborts on a write the module must not make; otherwise the value is kept
  // as the register's (when the register is one of msrs[]).
  void (*onMsrWrite)(uint32_t index, uint64_t value);
  // Physical memory: a host pointer to Length bytes at Address, or null for
  // memory that is absent. Null hook: no physical memory at all.
  void* (*mapPhysical)(uint32_t address, uint32_t length);

  uint32_t cr0;
  bool interrupts;
};

// The one machine, cleared (no MSRs, leaves or registers; no hooks) at the
// start of every input.
Machine& TheMachine();
void ResetMachine();
void SetMsr(uint32_t index, uint64_t value);
void SetLeaf(uint32_t leaf, uint32_t eax, uint32_t ebx, uint32_t ecx, uint32_t edx);
void SetMmio(uint32_t address, uint32_t value);

// Stops the run with a message: libFuzzer keeps the input as a crash.
[[noreturn]] void Fail(const char* what, uint32_t detail = 0);

}  // namespace fuzz
