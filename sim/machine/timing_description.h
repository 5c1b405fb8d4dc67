// The timing of a described machine: how long its interprocessor interrupts
// and start-ups take in virtual time, which start-up IPIs its processors
// miss, and how unevenly the processors progress on the host. Every choice
// is drawn from `seed`: the same seed gives the same boot.
#pragma once

#include <cstdint>

namespace sim {

// A duration in virtual microseconds, drawn uniformly from [min, max].
struct MicrosecondRange {
  uint64_t min = 0;
  uint64_t max = 0;
};

struct TimingDescription {
  uint64_t seed = 1;
  // From the write of the interrupt command register until the IPI reaches
  // its targets. Until then the sender's APIC is busy (delivery pending) and
  // a further interrupt command written to it is lost.
  MicrosecondRange ipiLatencyUs{20, 180};
  // How long a processor stays in the reset an INIT puts it in; a start-up
  // IPI that arrives earlier is lost. At most 10 ms on these parts.
  MicrosecondRange initRecoveryUs{2000, 9000};
  // From an accepted start-up IPI until the processor runs the code at the
  // start-up vector.
  MicrosecondRange startupLatencyUs{1000, 20000};
  // Share of the processors (in percent) that miss the first start-up IPI
  // after each INIT and need the second. When above 0, at least one
  // application processor does.
  uint32_t firstStartupMissPercent = 25;
  // Host-side jitter at seam operations: the chance in units of 1/10000 that
  // a processor yields or sleeps at one, and the longest sleep.
  uint32_t jitterPerTenThousand = 0;
  uint32_t jitterMaxSleepUs = 5;
  // An INIT lets its target run as far as it can before it lands, as in the
  // thousands of cycles the sender spends on its way there; off, it lands at
  // its delivery time wherever the target is.
  bool initSettle = true;
};

}  // namespace sim
