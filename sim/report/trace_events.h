// A boot sequence as a trace in the Trace Event Format ({"traceEvents":
// [...]}, what Chromium's about:tracing loads): one process per boot, one
// thread (track) per processor with every procedure it ran, its stalls and
// SMM entries as slices; interrupt commands and start-ups as short slices
// with arrows from an IPI or SMI to what it started; status codes, resets
// and the end of the boot as instant events.
#pragma once

#include <nlohmann/json.hpp>

#include "sim/platform/boot_runner.h"

namespace sim {

// Trace time: virtual microseconds, plus this much for every seam operation
// the processors made. Virtual time moves only in Stall; without the
// operations every dispatch round between two stalls would sit at one
// instant.
inline constexpr double kTraceUsPerOperation = 0.1;

nlohmann::json BuildTraceEvents(const SequenceResult& result);

}  // namespace sim
