/*
 * Shifts 64-bit values and copies, fills and compares memory. CopyMem picks a direction from the
 * two addresses, and the chosen helper moves words where it can and finishes with single bytes. No
 * state is kept between calls.
 */
#include "lib/base_memory.h"

namespace {

// Word moves through the compiler's own 4-byte copy, which it turns into a
// single move: the addresses need not be aligned and no aliasing rule is bent.
inline void MoveWord(UINT8* dst, const UINT8* src) {
  UINT32 w;
  __builtin_memcpy(&w, src, 4);
  __builtin_memcpy(dst, &w, 4);
}

void CopyForward(UINT8* dst, const UINT8* src, UINTN length) {
  UINTN distance = dst > src ? static_cast<UINTN>(dst - src) : static_cast<UINTN>(src - dst);
  if (length >= 4 && distance >= 4) {
    UINTN misalignment = PointerToU32(dst) & 3;
    // Only an equal misalignment lets a few leading bytes align both pointers: with both addresses
    // ending in 1, three bytes go first. Otherwise the word loop runs unaligned.
    if (misalignment != 0 && misalignment == (PointerToU32(src) & 3)) {
      for (UINTN head = 4 - misalignment; head != 0; --head, --length) *dst++ = *src++;
    }
    for (; length >= 4; length -= 4, dst += 4, src += 4) MoveWord(dst, src);
  }
  while (length-- != 0) *dst++ = *src++;
}

void CopyBackward(UINT8* dst, const UINT8* src, UINTN length) {
  UINT8* d = dst + length;
  const UINT8* s = src + length;
  if (length >= 4 && static_cast<UINTN>(d - s) >= 4) {
    // Going down, the misalignment is itself the number of bytes above the aligned address.
    UINTN misalignment = PointerToU32(d) & 3;
    if (misalignment != 0 && misalignment == (PointerToU32(s) & 3)) {
      for (; misalignment != 0; --misalignment, --length) *--d = *--s;
    }
    for (; length >= 4; length -= 4) {
      d -= 4;
      s -= 4;
      MoveWord(d, s);
    }
  }
  while (length-- != 0) *--d = *--s;
}

}  // namespace

UINT64 RShiftU64(UINT64 Value, UINTN Count) {
  UINT8 count = static_cast<UINT8>(Count);
  // A C++ shift by 64 or more is undefined, hence the explicit 0. A Count of 0x101 shifts by 1.
  return count >= 64 ? 0 : Value >> count;
}

UINT64 LShiftU64(UINT64 Value, UINTN Count) {
  UINT8 count = static_cast<UINT8>(Count);
  return count >= 64 ? 0 : Value << count;
}

void CopyMem(void* Destination, const void* Source, UINTN Length) {
  UINT8* dst = static_cast<UINT8*>(Destination);
  const UINT8* src = static_cast<const UINT8*>(Source);
  // Compared as addresses: the two ranges may belong to different objects.
  UINT32 d = PointerToU32(dst), s = PointerToU32(src);
  // With Source 0x1000, Destination 0x1004 and Length 8, a forward copy would overwrite 0x1004 to
  // 0x1007 before reading them.
  if (s < d && s + Length >= d) {
    CopyBackward(dst, src, Length);
  } else {
    CopyForward(dst, src, Length);
  }
}

void SetMem(void* Buffer, UINTN Length, UINT8 Value) {
  UINT8* p = static_cast<UINT8*>(Buffer);
  // Aligning takes at most three bytes, so Length cannot run below zero in the inner loop.
  if (Length >= 4) {
    while ((PointerToU32(p) & 3) != 0) {
      *p++ = Value;
      --Length;
    }
    UINT32 word = Value * 0x01010101u;
    for (; Length >= 4; Length -= 4, p += 4) __builtin_memcpy(p, &word, 4);
  }
  while (Length-- != 0) *p++ = Value;
}

INT32 CompareMem(const void* First, const void* Second, UINTN Length) {
  const UINT8* a = static_cast<const UINT8*>(First);
  const UINT8* b = static_cast<const UINT8*>(Second);
  for (UINTN i = 0; i < Length; ++i) {
    // Bytes 0x80 and 0x01 give -128 - 1 = -129, so 0x80 sorts below 0x01.
    if (a[i] != b[i]) return static_cast<INT32>(static_cast<INT8>(a[i])) - static_cast<INT32>(static_cast<INT8>(b[i]));
  }
  return 0;
}
