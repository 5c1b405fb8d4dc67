#include "core/module_time.h"

#include "core/chipset_q35.h"
#include "core/cpu_io.h"
#include "core/report_line.h"
#include "core/stall_ppi.h"

namespace {

constexpr UINT32 kCalibrationMicroseconds = 10000;

// The core has no runtime for 64-bit division: long division, bit by bit.
UINT64 Divide(UINT64 dividend, UINT64 divisor) {
  if (divisor == 0) return 0;
  UINT64 quotient = 0, remainder = 0;
  for (int bit = 63; bit >= 0; --bit) {
    remainder = (remainder << 1) | ((dividend >> bit) & 1);
    if (remainder >= divisor) {
      remainder -= divisor;
      quotient |= 1ull << bit;
    }
  }
  return quotient;
}

UINT64 gTscPerMs = 0;
UINT64 gStart = 0;
UINT64 gStallBefore = 0;

// TSC ticks per millisecond over one measured stretch of the PM timer.
UINT64 MeasureTscPerMs() {
  const UINT32 t0 = ReadPmTimer();
  const UINT64 c0 = cpu::ReadTsc();
  CoreWait(kCalibrationMicroseconds);
  const UINT64 c1 = cpu::ReadTsc();
  const UINT32 ticks = (ReadPmTimer() - t0) & kPmTimerMask;
  if (ticks == 0) return 0;
  // ticks / kPmTimerHz seconds passed: ticks per ms = dTSC * kPmTimerHz / (ticks * 1000).
  return Divide((c1 - c0) * kPmTimerHz, static_cast<UINT64>(ticks) * 1000);
}

}  // namespace

void StartModuleClock() {
  gTscPerMs = MeasureTscPerMs();
  gStallBefore = StallMicroseconds();
  ClockReportLines(true);
  gStart = cpu::ReadTsc();
}

void StopModuleClockAndReport() {
  const UINT64 ticks = cpu::ReadTsc() - gStart;
  const UINT64 reportTicks = ClockReportLines(false);
  ReportLine("module-time")
      .Hex("tsc-per-ms", gTscPerMs)
      .Hex("microseconds", Divide(ticks * 1000, gTscPerMs))
      .Hex("report-microseconds", Divide(reportTicks * 1000, gTscPerMs))
      .Hex("stall-microseconds", StallMicroseconds() - gStallBefore);
}
