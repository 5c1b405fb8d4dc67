// The end of a boot in the processor runtime: every processor stops
// together, and nothing runs after it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "sim/runtime/processor_runtime.h"

namespace {

struct Processors {
  std::vector<std::unique_ptr<sim::SimProcessor>> list;
  sim::TimingDescription timing;
  explicit Processors(uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
      auto cpu = std::make_unique<sim::SimProcessor>();
      cpu->index = i;
      list.push_back(std::move(cpu));
    }
  }
};

bool WaitFor(const std::atomic<bool>& flag) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!flag.load()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  return true;
}

// Set when the frame it lives in is left, by a return or by unwinding.
struct NotesUnwinding {
  std::atomic<bool>& left;
  ~NotesUnwinding() { left = true; }
};

}  // namespace

// Processor 0 ends the boot (as a reset does) while processor 1 is between
// two seam operations. Processor 0 may not leave its frames (its stack holds
// what processor 1 may be reading) before processor 1 has reached its next
// seam operation.
TEST(ProcessorRuntimeEnd, NoProcessorUnwindsWhileAnotherStillRunsBetweenSeamOperations) {
  Processors p(2);
  sim::ProcessorRuntime runtime(p.list, p.timing);
  runtime.Start();
  std::atomic<bool> betweenOperations{false}, firstLeft{false}, seenLeftEarly{false}, secondDone{false};
  runtime.Hand(*p.list[1], [&] {
    runtime.Checkpoint("read");
    betweenOperations = true;
    // Module code between two seam operations: it takes its time.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    seenLeftEarly = firstLeft.load();
    secondDone = true;
    runtime.Checkpoint("read");
  });
  runtime.Hand(*p.list[0], [&] {
    NotesUnwinding frame{firstLeft};
    runtime.Checkpoint("port write");
    if (!WaitFor(betweenOperations)) return;
    runtime.AbandonAll();
    runtime.Leave("platform reset");
  });
  ASSERT_TRUE(WaitFor(secondDone));
  ASSERT_TRUE(WaitFor(firstLeft));
  EXPECT_FALSE(seenLeftEarly) << "processor 0 unwound while processor 1 still ran";
  runtime.AwaitAllLeft();
  for (const auto& cpu : p.list) EXPECT_FALSE(cpu->executing.load()) << cpu->index;
  runtime.Stop();
}

// A start-up IPI sent just before the end hands work that never runs, and
// a processor that ran nothing is settled at once.
TEST(ProcessorRuntimeEnd, WorkHandedAfterTheEndNeverRuns) {
  Processors p(2);
  sim::ProcessorRuntime runtime(p.list, p.timing);
  runtime.Start();
  runtime.AbandonAll();
  EXPECT_TRUE(runtime.Settled(*p.list[1]));
  std::atomic<bool> ran{false};
  runtime.Hand(*p.list[1], [&] { ran = true; });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  runtime.AwaitAllLeft();
  runtime.Stop();
  EXPECT_FALSE(ran.load());
}
