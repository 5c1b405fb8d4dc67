// The compiler may turn structure copies and clears into calls of these
// four C functions even in a freestanding image; the firmware flavour
// provides them with the string instructions, so that the link needs no C
// runtime and the seam needs nothing from the layers above it.
#include "platform/types.h"

extern "C" {
void* memcpy(void* dst, const void* src, size_t n) {
  void* d = dst;
  __asm__ __volatile__("cld; rep movsb" : "+D"(d), "+S"(src), "+c"(n) : : "memory", "cc");
  return dst;
}

void* memmove(void* dst, const void* src, size_t n) {
  if (dst <= src || static_cast<const UINT8*>(src) + n <= dst) return memcpy(dst, src, n);
  // Overlapping with the destination above: copy from the top down.
  void* d = static_cast<UINT8*>(dst) + n - 1;
  const void* s = static_cast<const UINT8*>(src) + n - 1;
  __asm__ __volatile__("std; rep movsb; cld" : "+D"(d), "+S"(s), "+c"(n) : : "memory", "cc");
  return dst;
}

void* memset(void* dst, int value, size_t n) {
  void* d = dst;
  __asm__ __volatile__("cld; rep stosb" : "+D"(d), "+c"(n) : "a"(value) : "memory", "cc");
  return dst;
}

int memcmp(const void* a, const void* b, size_t n) {
  const auto* x = static_cast<const UINT8*>(a);
  const auto* y = static_cast<const UINT8*>(b);
  for (size_t i = 0; i < n; ++i)
    if (x[i] != y[i]) return static_cast<int>(x[i]) - static_cast<int>(y[i]);
  return 0;
}
}
