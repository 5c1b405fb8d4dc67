// The processor runtime: one host thread per simulated processor, and what
// those threads do on the host rather than in the machine. It hands work to
// whichever thread currently is a processor, lets a spinning processor sleep
// in PAUSE until a word it watches changes, keeps a halted one asleep, makes
// a thread abandon what it runs (INIT, reset, a stopped boot), waits until
// every processor has run as far as it can (quiesce), and trades processors
// between two threads in a BSP switch.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim/cpu/processor.h"
#include "sim/machine/timing_description.h"

namespace sim {

class ProcessorRuntime {
 public:
  ProcessorRuntime(std::vector<std::unique_ptr<SimProcessor>>& processors, const TimingDescription& timing);
  ~ProcessorRuntime();
  ProcessorRuntime(const ProcessorRuntime&) = delete;
  ProcessorRuntime& operator=(const ProcessorRuntime&) = delete;

  // Starts one host thread per processor (the list is complete by now);
  // each waits for work.
  void Start();
  // Ends every thread (what they run is abandoned) and joins them.
  void Stop();

  // The processor the calling thread currently is; aborts outside one.
  static SimProcessor& Current();
  static SimProcessor* CurrentOrNull();

  // Every seam operation passes here: it counts as progress, the processor
  // leaves what it runs if it was told to, and the jitter may pause it.
  void Checkpoint(const char* operation);
  void Pause();
  [[noreturn]] void Halt();
  void SharedStore(uint32_t address);
  void SharedLoad(uint32_t address);
  // Wakes every processor waiting in PAUSE or HLT, whatever it watches.
  void WakeAll();
  // Wakes one processor from PAUSE, so that it looks at what reached it.
  void Wake(SimProcessor& cpu);

  // Gives `cpu` work to run on whichever thread is that processor.
  void Hand(SimProcessor& cpu, std::function<void()> task);
  // Puts `cpu` in wait-for-SIPI: the thread that is it leaves what it runs
  // at its next seam operation, and work handed to it and not yet started
  // is dropped.
  void Abandon(SimProcessor& cpu);
  // The boot is over (a platform reset, a stopped boot, one given up as
  // stuck): every processor leaves what it runs and is left waiting for a
  // start-up IPI, and no work handed to a processor runs any more.
  void AbandonAll();
  // Leaves what the calling thread runs (throws ProcessorAbandoned). Once the
  // boot is over, the module's code on every processor stops together, as
  // on a machine that is reset: no thread unwinds out of the module's frames
  // (and reuses its stack, where another processor may be reading what the
  // module keeps there) until every thread has reached a seam operation and
  // stopped. A processor that never gets there ends the host process with a
  // diagnosis.
  [[noreturn]] void Leave(const char* why);
  // Waits until no thread runs as any processor any more (after AbandonAll).
  void AwaitAllLeft();

  // True when `cpu` has run as far as it can: waiting for a start-up IPI,
  // halted, or spinning with nothing new to see.
  bool Settled(const SimProcessor& cpu);
  // Waits until every processor but the caller's has settled (or a host
  // deadline passes: a processor that keeps running is not waited for).
  void Quiesce();
  // Waits a bounded host time for one processor to settle.
  void SettleOne(const SimProcessor& cpu);

  // The calling thread gives up its processor and becomes `other`, once the
  // thread that was `other` has given it up. `beforeTaking` runs when that
  // thread has let `other` go and before this one becomes it.
  void Exchange(SimProcessor& other, const std::function<void(SimProcessor& other)>& beforeTaking);

  // Host time of the last progress any processor made.
  int64_t LastActivityNs() const { return lastActivityNs_.load(); }
  void NoteActivity();
  // One line per processor: run state, last operation, progress.
  std::string Describe() const;

  static int64_t NowNs();

 private:
  void ThreadMain(uint32_t firstProcessor);

  std::vector<std::unique_ptr<SimProcessor>>& processors_;
  TimingDescription timing_;
  std::vector<std::thread> threads_;
  std::atomic<int64_t> lastActivityNs_{0};
  std::atomic<size_t> wakeRotation_{0};
  // Set once by AbandonAll or Stop, and never cleared: the boot is over.
  std::atomic<bool> over_{false};
  // How many threads run handed work and have not stopped yet; under
  // stopMutex_.
  std::mutex stopMutex_;
  std::condition_variable allStopped_;
  uint32_t inWork_ = 0;
};

}  // namespace sim
