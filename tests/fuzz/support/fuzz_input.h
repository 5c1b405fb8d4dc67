// Reading a fuzz input front to back: fixed-size little-endian fields, then
// what is left. A field past the end reads as zeros.
#pragma once

#include <cstddef>
#include <cstdint>

namespace fuzz {

class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t U8() { return static_cast<uint8_t>(Take(1)); }
  uint16_t U16() { return static_cast<uint16_t>(Take(2)); }
  uint32_t U32() { return static_cast<uint32_t>(Take(4)); }
  uint64_t U64() { return Take(8); }
  // The next Count bytes, at most what is left; Count shrinks to what was taken.
  const uint8_t* Bytes(size_t& count) {
    if (count > size_) count = size_;
    const uint8_t* at = data_;
    data_ += count;
    size_ -= count;
    return at;
  }
  size_t Left() const { return size_; }

 private:
  uint64_t Take(unsigned width) {
    uint64_t value = 0;
    for (unsigned i = 0; i < width && size_ > 0; ++i, ++data_, --size_) value |= static_cast<uint64_t>(*data_) << (8 * i);
    return value;
  }
  const uint8_t* data_;
  size_t size_;
};

}  // namespace fuzz
