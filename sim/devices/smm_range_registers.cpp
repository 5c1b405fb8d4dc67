/*
 * Decides whether an RDMSR or WRMSR of MSRs 0x1F2 to 0x1F5 goes through. Both directions first ask
 * whether the processor may touch the register at all; a write then has its value checked as well.
 * The first reason found is recorded as a fault and ends the access with false, otherwise it is
 * passed on to msrs_. Capability and lock bits are looked up in msrs_ at each access, so nothing
 * is cached here.
 */
#include "sim/devices/smm_range_registers.h"

namespace sim {

namespace {

constexpr uint32_t kMtrrCapability = 0xFE;
constexpr uint64_t kSmrrSupported = 1ull << 11;
constexpr uint64_t kPackageRangeSupported = 1ull << 12;
constexpr uint32_t kSmrrBase = 0x1F2, kSmrrMask = 0x1F3, kPackageRangeBase = 0x1F4, kPackageRangeMask = 0x1F5;
constexpr uint64_t kPackageRangeLock = 1ull << 10;

bool IsSmrr(uint32_t index) { return index == kSmrrBase || index == kSmrrMask; }

// Write-back, write-protect, write-through, write-combining, uncacheable.
bool MemoryTypeValid(uint64_t type) { return type == 0 || type == 1 || type == 4 || type == 5 || type == 6; }

}  // namespace

std::string SmmRangeRegisters::AccessRefusal(const SimProcessor& cpu, uint32_t index) const {
  // A processor without MSR 0xFE counts as having neither pair, since the missing value reads as
  // 0.
  const uint64_t capability = msrs_.Peek(cpu.index, kMtrrCapability).value_or(0);
  if (IsSmrr(index)) {
    if (!(capability & kSmrrSupported)) return "not implemented (MSR 0xFE bit 11, SMRR, is clear)";
    if (!cpu.inSmm) return "SMRR is accessible only in SMM";
    return "";
  }
  if (!(capability & kPackageRangeSupported)) return "not implemented (MSR 0xFE bit 12, package range registers, is clear)";
  return "";
}

std::string SmmRangeRegisters::ValueRefusal(const SimProcessor& cpu, uint32_t index, uint64_t value) const {
  // Shifting a 64-bit value by 64 is undefined, hence the separate case; 36 address bits give
  // 0xFFFFFFF000000000.
  const uint64_t aboveWidth = addressBits_ >= 64 ? 0 : ~0ull << addressBits_;
  switch (index) {
    case kSmrrBase:
      if (value >> 32) return "SMRR base bits 63:32 are reserved";
      if (value & 0xF00) return "SMRR base bits 11:8 are reserved";
      if (!MemoryTypeValid(value & 0xFF)) return "SMRR base with a reserved memory type";
      return "";
    case kSmrrMask:
      if (value >> 32) return "SMRR mask bits 63:32 are reserved";
      if (value & 0x7FF) return "SMRR mask bits 10:0 are reserved";
      return "";
    default:
      break;
  }
  // The lock is looked up in the stored mask, not in the value being written, so the write that
  // sets bit 10 still succeeds and the next one is refused.
  if (msrs_.Peek(cpu.index, kPackageRangeMask).value_or(0) & kPackageRangeLock)
    return "the package range registers are locked (MSR 0x1F5 bit 10)";
  if (value & aboveWidth) return "bits at or above the physical-address width";
  if (index == kPackageRangeBase) {
    if (value & 0xF00) return "package range base bits 11:8 are reserved";
    if (!MemoryTypeValid(value & 0xFF)) return "package range base with a reserved memory type";
  }
  return "";
}

bool SmmRangeRegisters::MsrRead(const SimProcessor& cpu, uint32_t index, uint64_t* value) {
  const std::string why = AccessRefusal(cpu, index);
  if (!why.empty()) {
    msrs_.RecordFault(cpu.index, false, index, 0, why);
    return false;
  }
  return msrs_.Read(cpu.index, index, value);
}

bool SmmRangeRegisters::MsrWrite(const SimProcessor& cpu, uint32_t index, uint64_t value) {
  std::string why = AccessRefusal(cpu, index);
  // The value is judged only once access is granted, so an access reason is not overwritten.
  if (why.empty()) why = ValueRefusal(cpu, index, value);
  if (!why.empty()) {
    msrs_.RecordFault(cpu.index, true, index, value, why);
    return false;
  }
  return msrs_.Write(cpu.index, index, value);
}

}  // namespace sim
