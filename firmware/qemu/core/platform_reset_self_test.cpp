#include "core/platform_reset_self_test.h"

#include "core/cpu_io.h"
#include "core/report_line.h"
#include "core/self_test_setting.h"

namespace {

constexpr UINT16 kResetControlPort = 0xCF9;
constexpr UINT8 kFullReset = 6;  // reset the CPU, system reset

}  // namespace

void RunPlatformResetSelfTestIfRequested(UINT32 bootCount) {
  if (bootCount != 1 || !SelfTestRequested("platform-reset")) return;
  ReportLine("self-test").Text("name", "platform-reset");
  cpu::Out8(kResetControlPort, kFullReset);
  // A platform that ignores the reset leaves the core here, and the harness
  // stops it at the scenario's time limit.
  for (;;) __asm__ __volatile__("pause");
}
