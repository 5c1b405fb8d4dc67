// The compiler may turn structure copies and clears into calls of these
// four C functions even in a freestanding image; the module provides them
// on top of its own memory routines so that the link needs no C runtime.
#include "lib/base_memory.h"

extern "C" {
void* memcpy(void* dst, const void* src, size_t n) {
  CopyMem(dst, src, n);
  return dst;
}
void* memmove(void* dst, const void* src, size_t n) {
  CopyMem(dst, src, n);
  return dst;
}
void* memset(void* dst, int value, size_t n) {
  SetMem(dst, n, static_cast<UINT8>(value));
  return dst;
}
int memcmp(const void* a, const void* b, size_t n) { return CompareMem(a, b, n); }
}
