/*
 * Applies the #GP rules to writes of three feature registers and passes what they accept to the
 * shared MSR file. MsrWrite lets that file reject a register it does not implement, then asks
 * Refusal for a reason, and only an empty reason lets the write through. Refusal only reads, so
 * asking it changes nothing.
 */
#include "sim/devices/feature_registers.h"

#include "sim/cpu/cpuid_model.h"

namespace sim {

namespace {

constexpr uint32_t kFeatureControl = 0x3A;
constexpr uint32_t kAesConfiguration = 0x13C;
constexpr uint32_t kMiscEnable = 0x1A0;

constexpr uint64_t kLock = 1ull << 0;
constexpr uint64_t kVmxInsideSmx = 1ull << 1;
constexpr uint64_t kVmxOutsideSmx = 1ull << 2;
constexpr uint64_t kEnhancedPerformanceControl = 1ull << 16;
constexpr uint64_t kExecuteDisableOff = 1ull << 34;

// `reg` follows the order EAX, EBX, ECX, EDX, so 2 is ECX and 3 is EDX.
bool Has(const SimProcessor& cpu, uint32_t leaf, unsigned reg, unsigned bit) {
  return (LookupCpuid(cpu.cpuid, leaf, 0)[reg] >> bit & 1) != 0;
}

}  // namespace

bool FeatureRegisters::Owns(uint32_t index) {
  return index == kFeatureControl || index == kAesConfiguration || index == kMiscEnable;
}

std::string FeatureRegisters::Refusal(const SimProcessor& cpu, uint32_t index, uint64_t value) const {
  const uint64_t before = msrs_.Peek(cpu.index, index).value_or(0);
  // Bits going from 0 to 1: with 0x4 held, writing 0x6 leaves 0x2, so only bit 1 is checked
  // against CPUID. Bits already held or being cleared drop out.
  const uint64_t sets = value & ~before;
  if (index == kFeatureControl) {
    const bool vmx = Has(cpu, 1, 2, 5), smx = Has(cpu, 1, 2, 6);
    if (before & kLock) return "feature control is locked (bit 0)";
    if ((sets & kVmxOutsideSmx) && !vmx) return "bit 2 (VMX outside SMX) without VMX (CPUID 1 ECX bit 5)";
    if ((sets & kVmxInsideSmx) && !(vmx && smx))
      return "bit 1 (VMX inside SMX) without VMX and SMX (CPUID 1 ECX bits 5 and 6)";
  } else if (index == kMiscEnable) {
    if ((sets & kExecuteDisableOff) && !Has(cpu, 0x80000001, 3, 20))
      return "bit 34 (execute-disable off) without execute-disable (CPUID 0x80000001 EDX bit 20)";
    if ((sets & kEnhancedPerformanceControl) && !Has(cpu, 1, 2, 7))
      return "bit 16 (enhanced performance-state control) without CPUID 1 ECX bit 7";
  }
  return "";
}

bool FeatureRegisters::MsrWrite(const SimProcessor& cpu, uint32_t index, uint64_t value) {
  if (!msrs_.Implemented(index)) return msrs_.Write(cpu.index, index, value);  // faults: not implemented
  const std::string why = Refusal(cpu, index, value);
  if (!why.empty()) {
    msrs_.RecordFault(cpu.index, true, index, value, why);
    return false;
  }
  // A locked AES configuration takes the write and keeps what it holds.
  if (index == kAesConfiguration) {
    // Writing the held value back lets the write succeed while the register stays as it was.
    const uint64_t held = msrs_.Peek(cpu.index, index).value_or(0);
    if (held & kLock) return msrs_.Write(cpu.index, index, held);
  }
  return msrs_.Write(cpu.index, index, value);
}

}  // namespace sim
