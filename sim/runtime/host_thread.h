// The host side of one simulated processor: how the host thread that
// currently is this processor is handed work, sleeps in PAUSE and HLT, and
// is made to abandon what it runs. Nothing here is architectural.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

#include "sim/runtime/progress_jitter.h"

namespace sim {

// Thrown on a processor's host thread to abandon what it runs: an INIT, a
// platform reset or the end of a stuck boot. Module code holds nothing that
// needs unwinding, so unwinding through it is safe.
struct ProcessorAbandoned {
  const char* why;
};

struct HostThread {
  // True while it waits in PAUSE with nothing new to look at: it has run as
  // far as it can until another processor stores something.
  std::atomic<bool> pausedIdle{false};
  std::atomic<bool> executing{false};  // a host thread is running code as this processor
  // Set by a thread that gives this processor up in a BSP switch, until the
  // partner thread takes it: no two threads are ever the same processor.
  std::atomic<bool> vacant{false};
  // The shared words it loaded since its last PAUSE: a store to one of them
  // is what the PAUSE waits for. wakes counts such stores.
  static constexpr size_t kWatchSlots = 4;
  std::array<std::atomic<uint32_t>, kWatchSlots> watch{};
  std::atomic<uint32_t> watchCount{0};
  std::atomic<uint64_t> wakes{0};
  std::atomic<uint64_t> seenWakes{0};
  std::atomic<uint32_t> pausesSinceProgress{0};  // PAUSEs since it last did anything but load
  // Which words its loads read since the last PAUSE and what they read there,
  // and the same of the loads before that PAUSE: a spin loop that sees
  // nothing new sleeps, one that does runs on.
  uint64_t loadDigest = 0;
  uint64_t previousLoadDigest = 0;
  std::mutex pauseMutex;
  std::condition_variable pauseWake;
  std::atomic<const char*> lastOperation{"reset"};
  std::atomic<uint64_t> operations{0};
  // Host-side random yields and sleeps at its seam operations.
  ProgressJitter jitter;

  // The work handed to whichever host thread currently is this processor
  // (a BSP switch trades processors between two threads).
  std::mutex mutex;
  std::condition_variable wake;
  std::function<void()> task;
  bool exit = false;
  std::atomic<bool> abandon{false};
};

}  // namespace sim
