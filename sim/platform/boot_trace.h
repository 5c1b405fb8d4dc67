// The timeline of one boot as the platform saw it happen: the procedures
// each processor ran, the BSP's stalls, interrupt commands, start-ups, SMM
// entries, status codes and resets, each stamped with the trace clock.
// Taking a note never touches the simulation (no seam operation, no
// jitter), so a boot runs the same whether anyone reads its trace or not.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

namespace sim {

// When something happened: virtual time, and how many seam operations all
// processors had made by then. Virtual time moves only in Stall, so the
// operations are what orders (and spaces) what happens between two stalls.
struct TraceClock {
  uint64_t virtualUs = 0;
  uint64_t operations = 0;
};

enum class TraceKind {
  ProcedureBegin,    // value: the procedure's address; span: pairs it with its end
  ProcedureEnd,      // value: as its begin; detail: 1 when it was abandoned (INIT, reset, stuck boot)
  StallBegin,        // value: microseconds
  StallEnd,
  InterruptCommand,  // value: the command (ICR bits 31:0); detail: the destination field
  Startup,           // value: the start-up vector
  SmmEnter,          // value: the SMBASE it enters with
  SmmLeave,          // value: the SMBASE RSM left
  StatusCode,        // value: the code's value; detail: its type
  Reset,             // value: what was written to port 0xCF9; detail: 1 when the machine ignored it
};

struct TraceEvent {
  TraceKind kind = TraceKind::StatusCode;
  uint32_t cpu = 0;  // the processor (its position in the description)
  TraceClock at;
  uint64_t span = 0;  // procedures: the same for a begin and its end
  uint32_t value = 0;
  uint32_t detail = 0;
};

class BootTrace {
 public:
  void Note(const TraceEvent& event) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(event);
  }
  uint64_t NewSpan() {
    std::lock_guard<std::mutex> lock(mutex_);
    return ++spans_;
  }
  std::vector<TraceEvent> Events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<TraceEvent> events_;
  uint64_t spans_ = 0;
};

}  // namespace sim
