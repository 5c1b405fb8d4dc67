#include "core/mtrr_memory_type.h"

#include "core/cpu_io.h"

namespace {

constexpr UINT32 kMtrrCapability = 0xFE;
constexpr UINT32 kMtrrDefaultType = 0x2FF;
constexpr UINT32 kFirstVariableBase = 0x200;
constexpr UINT64 kMtrrsEnabled = 0x800;
constexpr UINT64 kMaskValid = 0x800;
constexpr UINT8 kWriteBack = 6;
constexpr UINT64 kPageMask = ~UINT64{0xFFF};

UINT64 PhysicalAddressMask() {
  UINT32 width = 36;
  if (cpu::Cpuid(0x80000000).Eax >= 0x80000008) width = cpu::Cpuid(0x80000008).Eax & 0xFF;
  if (width == 0 || width > 52) width = 36;
  return ((UINT64{1} << width) - 1) & kPageMask;
}

}  // namespace

bool WriteBackAt(UINT64 at, UINT64 limit, UINT64* spanEnd) {
  *spanEnd = limit;
  const UINT64 defaultType = cpu::ReadMsr(kMtrrDefaultType);
  if ((defaultType & kMtrrsEnabled) == 0) return false;  // MTRRs off: all uncacheable
  const UINT64 physical = PhysicalAddressMask();
  const UINT32 pairs = cpu::ReadMsr(kMtrrCapability) & 0xFF;
  bool matched = false, allWriteBack = true;
  for (UINT32 i = 0; i < pairs; ++i) {
    const UINT64 mask = cpu::ReadMsr(kFirstVariableBase + 2 * i + 1);
    if ((mask & kMaskValid) == 0) continue;
    const UINT64 base = cpu::ReadMsr(kFirstVariableBase + 2 * i);
    const UINT64 m = mask & physical;
    if ((at & m) == (base & m)) {
      matched = true;
      if ((base & 0xFF) != kWriteBack) allWriteBack = false;
    }
    // Where this pair's match may change next: the ends of its range when
    // the mask is contiguous, else the next block of its lowest mask bit.
    if (m == 0) continue;
    const UINT64 block = m & (~m + 1);
    UINT64 next;
    if ((m | ((block - 1) & physical)) == physical) {
      const UINT64 start = base & m;
      next = at < start ? start : at < start + block ? start + block : limit;
    } else {
      next = (at | (block - 1)) + 1;
    }
    if (next > at && next < *spanEnd) *spanEnd = next;
  }
  // Several ranges over one address: write-back only when every one is.
  return matched ? allWriteBack : (defaultType & 0xFF) == kWriteBack;
}
