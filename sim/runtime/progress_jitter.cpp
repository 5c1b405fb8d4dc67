#include "sim/runtime/progress_jitter.h"

#include <chrono>
#include <thread>

namespace sim {

void ProgressJitter::Configure(uint64_t seed, uint32_t perTenThousand, uint32_t maxSleepUs) {
  random_ = SeededRandom(seed);
  perTenThousand_ = perTenThousand;
  maxSleepUs_ = maxSleepUs;
}

void ProgressJitter::AtOperation() {
  if (perTenThousand_ == 0 || !random_.Chance(perTenThousand_)) return;
  // Half the pauses only give the host CPU away, the others sleep: a yield
  // lets a runnable partner in, a sleep lets a sleeping one overtake.
  const uint64_t sleepUs = random_.Between(0, maxSleepUs_ * 2);
  if (sleepUs <= maxSleepUs_) {
    std::this_thread::yield();
  } else {
    std::this_thread::sleep_for(std::chrono::microseconds(sleepUs - maxSleepUs_));
  }
}

}  // namespace sim
