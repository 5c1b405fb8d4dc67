// The few privileged instructions the boot core uses.
#pragma once

#include "platform/types.h"

namespace cpu {

// The Nd constraint puts a constant port up to 255 into the instruction and any other port into
// DX. Volatile keeps a read whose value is dropped, since reading a port can change the device.
inline UINT8 In8(UINT16 port) {
  UINT8 v;
  __asm__ __volatile__("inb %w1, %b0" : "=a"(v) : "Nd"(port));
  return v;
}
inline UINT16 In16(UINT16 port) {
  UINT16 v;
  __asm__ __volatile__("inw %w1, %w0" : "=a"(v) : "Nd"(port));
  return v;
}
inline UINT32 In32(UINT16 port) {
  UINT32 v;
  __asm__ __volatile__("inl %w1, %0" : "=a"(v) : "Nd"(port));
  return v;
}
inline void Out8(UINT16 port, UINT8 v) { __asm__ __volatile__("outb %b0, %w1" : : "a"(v), "Nd"(port)); }
inline void Out16(UINT16 port, UINT16 v) { __asm__ __volatile__("outw %w0, %w1" : : "a"(v), "Nd"(port)); }
inline void Out32(UINT16 port, UINT32 v) { __asm__ __volatile__("outl %0, %w1" : : "a"(v), "Nd"(port)); }

// An index the processor does not implement raises a general protection fault.
inline UINT64 ReadMsr(UINT32 index) {
  UINT32 lo, hi;
  __asm__ __volatile__("rdmsr" : "=a"(lo), "=d"(hi) : "c"(index));
  return (static_cast<UINT64>(hi) << 32) | lo;
}

inline void WriteMsr(UINT32 index, UINT64 value) {
  __asm__ __volatile__("wrmsr" : : "c"(index), "a"(static_cast<UINT32>(value)), "d"(static_cast<UINT32>(value >> 32)));
}

// RDTSC does not serialize, so nearby instructions may run before or after it.
inline UINT64 ReadTsc() {
  UINT32 lo, hi;
  __asm__ __volatile__("rdtsc" : "=a"(lo), "=d"(hi));
  return (static_cast<UINT64>(hi) << 32) | lo;
}

struct CpuidResult {
  UINT32 Eax, Ebx, Ecx, Edx;
};
// ECX is loaded even for leaves without subleaves; otherwise a leaf that has them would answer for
// whatever ECX held.
inline CpuidResult Cpuid(UINT32 leaf, UINT32 subleaf = 0) {
  CpuidResult r;
  __asm__ __volatile__("cpuid" : "=a"(r.Eax), "=b"(r.Ebx), "=c"(r.Ecx), "=d"(r.Edx) : "a"(leaf), "c"(subleaf));
  return r;
}

inline UINT32 ReadCr0() {
  UINT32 v;
  __asm__ __volatile__("movl %%cr0, %0" : "=r"(v));
  return v;
}
inline UINT32 ReadCr2() {
  UINT32 v;
  __asm__ __volatile__("movl %%cr2, %0" : "=r"(v));
  return v;
}
inline UINT32 ReadCr4() {
  UINT32 v;
  __asm__ __volatile__("movl %%cr4, %0" : "=r"(v));
  return v;
}
inline UINT32 ReadEflags() {
  UINT32 v;
  __asm__ __volatile__("pushfl; popl %0" : "=r"(v));
  return v;
}

// Packed, or Base would sit at offset 4 instead of 2, where the processor reads it.
struct __attribute__((packed)) DescriptorTableRegister {
  UINT16 Limit;
  UINT32 Base;
};
static_assert(sizeof(DescriptorTableRegister) == 6);

// Segment registers keep the descriptors they have cached until each is loaded again.
inline void LoadGdt(const DescriptorTableRegister& d) { __asm__ __volatile__("lgdt %0" : : "m"(d)); }
inline void LoadIdt(const DescriptorTableRegister& d) { __asm__ __volatile__("lidt %0" : : "m"(d)); }
// LTR reads the descriptor from the current GDT and marks it busy there, so LoadGdt comes first,
// and a second load of the same descriptor faults.
inline void LoadTaskRegister(UINT16 selector) { __asm__ __volatile__("ltr %0" : : "r"(selector)); }
inline DescriptorTableRegister StoreGdt() {
  DescriptorTableRegister d;
  __asm__ __volatile__("sgdt %0" : "=m"(d));
  return d;
}
inline DescriptorTableRegister StoreIdt() {
  DescriptorTableRegister d;
  __asm__ __volatile__("sidt %0" : "=m"(d));
  return d;
}

inline UINT32 MmioRead32(UINT32 address) { return *reinterpret_cast<volatile UINT32*>(address); }
inline void MmioWrite32(UINT32 address, UINT32 value) { *reinterpret_cast<volatile UINT32*>(address) = value; }

// Large regions are filled and scanned with string instructions, which
// QEMU's TCG runs far faster than a loop of single accesses.
inline void FillDwords(UINT32 address, UINT32 count, UINT32 value) {
  // The count is in dwords, not bytes, and zero writes nothing. The string instruction advances
  // EDI and ECX, hence the read-write operands.
  __asm__ __volatile__("cld; rep stosl" : "+D"(address), "+c"(count) : "a"(value) : "memory", "cc");
}
// The index of the first dword from address that is not value, or count.
inline UINT32 FirstDwordOtherThan(UINT32 address, UINT32 count, UINT32 value) {
  // With a count of zero no compare would run, and the check below would read the dword before the
  // range.
  if (count == 0) return 0;
  UINT32 left = count;
  __asm__ __volatile__("cld; repe scasl" : "+D"(address), "+c"(left) : "a"(value) : "memory", "cc");
  // repe stops one dword past the first difference, or at the end.
  const bool differs = *reinterpret_cast<volatile UINT32*>(address - 4) != value;
  // With count 4 and the difference at index 1, two compares leave left at 2, and 4 - 2 - 1 = 1. A
  // difference in the last dword and no difference both leave 0, which is why the dword is read
  // again.
  return differs ? count - left - 1 : count;
}

[[noreturn]] inline void HaltForever() {
  // An NMI or SMI can end a halt even with interrupts off, so the loop halts again.
  for (;;) __asm__ __volatile__("cli; hlt");
}

}  // namespace cpu
