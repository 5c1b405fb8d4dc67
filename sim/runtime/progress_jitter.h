// Host-side jitter of one processor's progress: at its seam operations it
// now and then yields its host thread or sleeps a few microseconds, so that
// the interleavings of processors vary from seed to seed instead of
// following whatever the host scheduler happens to prefer. Only host time
// is spent; virtual time does not move.
#pragma once

#include <cstdint>

#include "sim/runtime/seeded_random.h"

namespace sim {

class ProgressJitter {
 public:
  // perTenThousand: chance of a pause at each operation; maxSleepUs: the
  // longest host sleep (0: yields only).
  void Configure(uint64_t seed, uint32_t perTenThousand, uint32_t maxSleepUs);
  // Called by the thread that currently is the processor.
  void AtOperation();

 private:
  SeededRandom random_;
  uint32_t perTenThousand_ = 0;
  uint32_t maxSleepUs_ = 0;
};

}  // namespace sim
