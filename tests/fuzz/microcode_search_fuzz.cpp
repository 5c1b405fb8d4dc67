// Fuzz target of the microcode search: arbitrary bytes as the two flash
// volumes, searched in the module's order (the second only when the first
// yields nothing). Each volume lies in a heap block of exactly its own size,
// so that AddressSanitizer stops a read past it; libFuzzer's timeout stops a
// walk that does not end.
//
// Input: signature (4 bytes, little-endian), platform ID (1 byte, low 3
// bits), length of the first volume (4 bytes, taken modulo what is left),
// then the first volume's bytes and the second's.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "microcode/microcode_search.h"

namespace {

constexpr size_t kPrefix = 9;

uint32_t Get32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// Every header the walk says it read lies inside the volume.
struct Checker {
  uint64_t length;
};

void Check(void* context, const MICROCODE_WALK_EVENT* event) {
  const uint64_t length = static_cast<Checker*>(context)->length;
  uint64_t bytes = 0;
  if (event->Kind == MicrocodeWalkFileHeader || event->Kind == MicrocodeWalkMicrocodeFile) bytes = 24;
  if (event->Kind == MicrocodeWalkUpdateHeader || event->Kind == MicrocodeWalkFound) bytes = 48;
  // A stop may name an offset past the end: where the next header would be.
  if (bytes != 0 && event->Offset + bytes > length) std::abort();
}

MICROCODE_UPDATE_HEADER* Search(std::vector<uint8_t>& volume, uint32_t signature, uint32_t platformId) {
  const uint32_t length = static_cast<uint32_t>(volume.size());
  MICROCODE_UPDATE_HEADER* plain = SearchMicrocodeVolume(volume.data(), length, signature, platformId);
  Checker checker{length};
  const MICROCODE_WALK_OBSERVER observer{Check, &checker};
  MICROCODE_UPDATE_HEADER* observed = SearchMicrocodeVolume(volume.data(), length, signature, platformId, &observer);
  // The observer watches; it changes nothing.
  if (plain != observed) std::abort();
  if (plain != nullptr) {
    const uint8_t* at = reinterpret_cast<const uint8_t*>(plain);
    if (at < volume.data() || at + sizeof(MICROCODE_UPDATE_HEADER) > volume.data() + volume.size()) std::abort();
    // The header lies wherever the volume's HeaderLength and sizes put it,
    // not necessarily 4-byte aligned: read it as bytes.
    if (Get32(at + offsetof(MICROCODE_UPDATE_HEADER, HeaderVersion)) != 1) std::abort();
  }
  return plain;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kPrefix) return 0;
  const uint32_t signature = Get32(data);
  const uint32_t platformId = data[4] & 7;
  const size_t rest = size - kPrefix;
  const size_t split = Get32(data + 5) % (rest + 1);
  std::vector<uint8_t> first(data + kPrefix, data + kPrefix + split);
  std::vector<uint8_t> second(data + kPrefix + split, data + size);
  if (Search(first, signature, platformId) == nullptr) Search(second, signature, platformId);
  return 0;
}
