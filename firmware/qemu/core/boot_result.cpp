/*
 * One pointer, gFailure, is the whole verdict: null means pass, and the end line, the exit value
 * and BootHasFailed are all read from it.
 */
#include "core/boot_result.h"

#include "core/cpu_io.h"
#include "core/report_line.h"

namespace {
constexpr UINT16 kDebugExitPort = 0xF4;
const char* gFailure = nullptr;
}  // namespace

void RecordFailure(const char* reason) {
  // The pointer is kept, not the text, so reason must stay valid until the end line is written.
  if (gFailure == nullptr) gFailure = reason;
  ReportLine("failure").Text("reason", reason);
}

bool BootHasFailed() { return gFailure != nullptr; }

void EndReport() {
  ReportLine line("end");
  line.Text("result", gFailure == nullptr ? "pass" : "fail");
  line.Text("reason", gFailure == nullptr ? "none" : gFailure);
}

void FinishBoot() {
  EndReport();
  cpu::Out8(kDebugExitPort, gFailure == nullptr ? kDebugExitPass : kDebugExitFail);
  // Without the exit device QEMU goes on running: stop here.
  ReportNote("isa-debug-exit is missing (-device isa-debug-exit,iobase=0xf4,iosize=0x04); halted");
  cpu::HaltForever();
}

void AbortBoot(const char* reason) {
  RecordFailure(reason);
  FinishBoot();
}
