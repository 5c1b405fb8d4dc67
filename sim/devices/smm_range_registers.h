// The range registers that guard SMRAM, with the rules the processor
// enforces on them:
// - SMRR (MSR 0x1F2 base, 0x1F3 mask, one pair per thread) exists only where
//   MSR 0xFE bit 11 says so, and only code running in SMM may read or write
//   it: elsewhere RDMSR and WRMSR raise #GP. A base with a reserved memory
//   type or with bits set in 11:8 or 63:32, or a mask with bits set in 10:0
//   or 63:32, raises #GP too.
// - The package range registers (MSR 0x1F4 base, 0x1F5 mask, one pair per
//   core: the first thread of every core programs them, its siblings see
//   the core's pair) exist only where MSR 0xFE bit 12 says so and are open
//   outside SMM. Bit 10 of 0x1F5 locks the pair until reset: any further
//   write of 0x1F4 or 0x1F5 raises #GP. A base with a reserved memory type,
//   bits in 11:8, or either register with bits at or above the
//   physical-address width, raises #GP.
// What MSR 0xFE says decides, whatever else the machine lists.
#pragma once

#include <cstdint>
#include <string>

#include "sim/cpu/msr_file.h"
#include "sim/cpu/processor.h"

namespace sim {

class SmmRangeRegisters {
 public:
  SmmRangeRegisters(MsrFile& msrs, uint32_t physicalAddressBits) : msrs_(msrs), addressBits_(physicalAddressBits) {}

  static bool Owns(uint32_t index) { return index >= 0x1F2 && index <= 0x1F5; }

  // False, recorded as an MSR fault of `cpu`, when the processor raises #GP.
  bool MsrRead(const SimProcessor& cpu, uint32_t index, uint64_t* value);
  bool MsrWrite(const SimProcessor& cpu, uint32_t index, uint64_t value);

 private:
  // Why the processor refuses any access of `index` by `cpu`; empty when it
  // lets it through.
  std::string AccessRefusal(const SimProcessor& cpu, uint32_t index) const;
  std::string ValueRefusal(const SimProcessor& cpu, uint32_t index, uint64_t value) const;

  MsrFile& msrs_;
  uint32_t addressBits_;
};

}  // namespace sim
