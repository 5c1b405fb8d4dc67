#include "sim/platform/module_image.h"

#include <cstddef>
#include <vector>

// The linker brackets the module's writable-data section with these.
extern "C" char __start_procinit_image_data[] __attribute__((weak));
extern "C" char __stop_procinit_image_data[] __attribute__((weak));

namespace sim {

namespace {

// Copied byte by byte without the address sanitizer's checks: the section
// holds several objects and the padding between them.
__attribute__((no_sanitize_address)) void CopyBytes(char* dst, const char* src, size_t n) {
  for (size_t i = 0; i < n; ++i) dst[i] = src[i];
}

struct ImageSnapshot {
  std::vector<char> bytes;
  ImageSnapshot() {
    if (__start_procinit_image_data == nullptr) return;
    bytes.resize(static_cast<size_t>(__stop_procinit_image_data - __start_procinit_image_data));
    CopyBytes(bytes.data(), __start_procinit_image_data, bytes.size());
  }
};

// Taken before main runs, while the data is still as loaded.
const ImageSnapshot gSnapshot;

}  // namespace

void ReloadModuleImage() {
  if (__start_procinit_image_data == nullptr) return;
  CopyBytes(__start_procinit_image_data, gSnapshot.bytes.data(), gSnapshot.bytes.size());
}

}  // namespace sim
