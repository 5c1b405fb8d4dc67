// How long the module's entry ran, by the time-stamp counter: TSC ticks
// between the call and the return, the counter's rate measured against the
// ACPI power-management timer over 10 ms before the dispatch, and the
// microseconds of Stall the entry asked for (the floor: the waits the
// INIT-SIPI-SIPI sequence and the rest require). The lines the core writes
// on the module's behalf meanwhile (every service call and status code,
// each byte a port write, slow on a virtual UART) are the core's time, not
// the module's: they are measured apart. One "module-time" line:
// tsc-per-ms, microseconds (the whole entry), report-microseconds (its
// report lines), stall-microseconds.
#pragma once

#include "platform/types.h"

void StartModuleClock();
void StopModuleClockAndReport();
