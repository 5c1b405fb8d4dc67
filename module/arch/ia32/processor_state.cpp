// Firmware flavour: the processor state the AP side touches.
//
// MM0 and the x87 control word are reached through the FXSAVE image rather
// than with MOVD and FLDCW. The result is the same on every processor (the
// control word alone changes; FXRSTOR puts back everything else FXSAVE
// took), and hypervisors that run code without paging in an instruction
// emulator (KVM without hardware virtualization) implement FXSAVE and
// FXRSTOR but neither of the other two: there an AP stopped at its first
// FLDCW with an emulation failure. The APs have CR4.OSFXSR set by then
// (MpApProtectedModeEntry).
#include "arch/ap_entry.h"

namespace {

constexpr UINT32 kFxImageSize = 512;
constexpr UINT32 kFxImageAlignment = 16;
constexpr UINT32 kFxControlWordOffset = 0;
constexpr UINT32 kFxMm0Offset = 32;

// An FXSAVE image on the caller's stack, which is only 4-byte aligned.
struct FxImage {
  UINT8 Bytes[kFxImageSize + kFxImageAlignment];
  UINT8* Aligned() {
    return reinterpret_cast<UINT8*>((reinterpret_cast<UINT32>(Bytes) + kFxImageAlignment - 1) &
                                    ~(kFxImageAlignment - 1));
  }
};

void FxSave(UINT8* image) { __asm__ __volatile__("fxsave (%0)" : : "r"(image) : "memory"); }
void FxRestore(const UINT8* image) { __asm__ __volatile__("fxrstor (%0)" : : "r"(image) : "memory"); }

}  // namespace

UINT32 ReadMm0Low() {
  FxImage fx;
  UINT8* image = fx.Aligned();
  FxSave(image);
  return *reinterpret_cast<const UINT32*>(image + kFxMm0Offset);
}

void LoadX87ControlWord(UINT16 ControlWord) {
  FxImage fx;
  UINT8* image = fx.Aligned();
  FxSave(image);
  *reinterpret_cast<UINT16*>(image + kFxControlWordOffset) = ControlWord;
  FxRestore(image);
}

void CpuHalt() { __asm__ __volatile__("hlt" ::: "memory"); }
