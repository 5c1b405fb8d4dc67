#include "core/ap_exception_self_test.h"

#include "core/boot_result.h"
#include "core/module_mp_context.h"
#include "core/report_line.h"
#include "core/self_test_setting.h"
#include "core/stall_ppi.h"

namespace {

constexpr UINT32 kWaitMicroseconds = 1000000;

void ExecuteInvalidOpcode(UINT32 /*CpuNumber*/, UINT32 /*Argument*/) { __asm__ __volatile__("ud2"); }

}  // namespace

void RunApExceptionSelfTestIfRequested() {
  if (!SelfTestRequested("ap-exception")) return;
  ReportLine("self-test").Text("name", "ap-exception");
  MP_SERVICES_CONTEXT* context = ModuleMpContext();
  const UINT32 number = context == nullptr ? 0xFFFFFFFFu : FirstApNumber(context);
  if (number == 0xFFFFFFFFu || !HandToAp(context, number, ExecuteInvalidOpcode, 0)) {
    RecordFailure("ap-exception-self-test-found-no-idle-ap");
    return;
  }
  // The AP's report exits QEMU; coming back from this wait means it never came.
  CoreWait(kWaitMicroseconds);
  RecordFailure("ap-exception-not-reported");
}
