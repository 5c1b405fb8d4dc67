// The ROM's own test of its re-entry path (fw_cfg "opt/procinit/self-test"
// = "reentry"): instead of dispatching the module, the core puts a probe at
// the start-up vector, sets the re-entry marker and sends an INIT to the
// processor that booted. QEMU restarts that processor at the reset vector;
// the reset code must send it on to the probe, which reports
// "@procinit reentry reached=startup-vector" and passes. Any other outcome
// (the core going on, a hang) fails.
#pragma once

bool ReentrySelfTestRequested();
[[noreturn]] void RunReentrySelfTest();
