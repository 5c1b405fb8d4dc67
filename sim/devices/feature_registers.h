// The feature registers the per-thread set-up writes, with the rules the
// processor enforces on them:
// - feature control (MSR 0x3A): bit 0 locks it until reset, and any write
//   while it is locked raises #GP; setting bit 2 (VMX outside SMX) needs VMX
//   (CPUID 1 ECX bit 5), setting bit 1 (VMX inside SMX) needs VMX and SMX
//   (ECX bits 5 and 6), else #GP;
// - the AES-instruction configuration (MSR 0x13C, one per core): bit 0
//   locks it; once locked a write is taken and changes nothing;
// - the miscellaneous enables (MSR 0x1A0): setting bit 34 (execute-disable
//   turned off) needs execute-disable (CPUID 0x80000001 EDX bit 20), setting
//   bit 16 (enhanced performance-state control) needs CPUID 1 ECX bit 7,
//   else #GP.
// A bit counts as set by a write when the register did not hold it before:
// the reset value a machine description gives is the processor's own.
#pragma once

#include <cstdint>
#include <string>

#include "sim/cpu/msr_file.h"
#include "sim/cpu/processor.h"

namespace sim {

class FeatureRegisters {
 public:
  explicit FeatureRegisters(MsrFile& msrs) : msrs_(msrs) {}

  static bool Owns(uint32_t index);

  // A write by `cpu`. False, recorded as an MSR fault and changing nothing,
  // when the processor raises #GP (or the machine lacks the register).
  bool MsrWrite(const SimProcessor& cpu, uint32_t index, uint64_t value);
  // Why the processor would raise #GP on `value` in `index`; empty when it
  // takes it.
  std::string Refusal(const SimProcessor& cpu, uint32_t index, uint64_t value) const;

 private:
  MsrFile& msrs_;
};

}  // namespace sim
