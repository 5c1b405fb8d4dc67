// A HOB list as the foundation keeps it: its hand-off table (EfiEndOfHobList
// naming the end HOB), the HOBs other modules created (the fuzzed bytes,
// padded with zeros to 8 bytes), then the end HOB. One heap block of exactly
// its size, 8-byte aligned, so that AddressSanitizer stops a read past it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace fuzz {

class HobList {
 public:
  HobList(const uint8_t* hobs, size_t size);
  ~HobList();
  HobList(const HobList&) = delete;
  HobList& operator=(const HobList&) = delete;

  uint8_t* Start() const { return bytes_; }
  size_t Size() const { return size_; }
  // Where the end HOB lies.
  uint8_t* EndHob() const;

 private:
  uint8_t* bytes_;
  size_t size_;
};

}  // namespace fuzz
