// Firmware flavour: the processor state the AP side touches.
#include "arch/ap_entry.h"

UINT32 ReadMm0Low() {
  UINT32 value;
  __asm__ __volatile__("movd %%mm0, %0" : "=r"(value));
  return value;
}

void LoadX87ControlWord(UINT16 ControlWord) { __asm__ __volatile__("fldcw %0" : : "m"(ControlWord)); }

void CpuHalt() { __asm__ __volatile__("hlt" ::: "memory"); }
