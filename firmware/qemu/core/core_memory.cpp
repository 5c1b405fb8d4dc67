/*
 * Moves, fills and compares memory one byte at a time through volatile pointers, which keep the
 * compiler from turning the loops into calls of memcpy or memset; those are built on these loops
 * and would recurse without end.
 */
#include "core/core_memory.h"

void CoreCopy(void* destination, const void* source, UINT32 length) {
  auto* d = static_cast<volatile UINT8*>(destination);
  auto* s = static_cast<const volatile UINT8*>(source);
  // Copying upward when the destination is lower and downward otherwise keeps overlapping ranges
  // intact, so memcpy and memmove can share this code.
  if (d < s) {
    for (UINT32 i = 0; i < length; ++i) d[i] = s[i];
  } else {
    for (UINT32 i = length; i > 0; --i) d[i - 1] = s[i - 1];
  }
}

void CoreFill(void* buffer, UINT32 length, UINT8 value) {
  auto* b = static_cast<volatile UINT8*>(buffer);
  for (UINT32 i = 0; i < length; ++i) b[i] = value;
}

bool CoreEqual(const void* a, const void* b, UINT32 length) {
  auto* x = static_cast<const volatile UINT8*>(a);
  auto* y = static_cast<const volatile UINT8*>(b);
  for (UINT32 i = 0; i < length; ++i) {
    if (x[i] != y[i]) return false;
  }
  return true;
}

// The compiler may emit calls of these for structure copies and clears.
extern "C" {
void* memcpy(void* d, const void* s, size_t n) {
  CoreCopy(d, s, n);
  return d;
}
void* memmove(void* d, const void* s, size_t n) {
  CoreCopy(d, s, n);
  return d;
}
void* memset(void* d, int v, size_t n) {
  CoreFill(d, n, static_cast<UINT8>(v));
  return d;
}
}
