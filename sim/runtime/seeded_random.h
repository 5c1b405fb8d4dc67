// A small deterministic random source: the same seed gives the same
// sequence on every host, so that a machine's timing choices repeat.
#pragma once

#include <cstdint>

namespace sim {

class SeededRandom {
 public:
  explicit SeededRandom(uint64_t seed = 0) : state_(seed) {}
  // A stream of its own for one part of the machine (a processor, a device),
  // so that the choices of one do not shift when another draws more often.
  static SeededRandom Stream(uint64_t seed, uint64_t part) { return SeededRandom(seed ^ (part + 1) * 0xD1B54A32D192ED03ull); }

  uint64_t Next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Uniform in [low, high].
  uint64_t Between(uint64_t low, uint64_t high) {
    if (high <= low) return low;
    return low + Next() % (high - low + 1);
  }
  // True with the given chance in units of 1/10000.
  bool Chance(uint32_t perTenThousand) { return Next() % 10000 < perTenThousand; }

 private:
  uint64_t state_;
};

}  // namespace sim
