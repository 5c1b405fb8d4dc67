/*
 * Raises a processor exception on purpose when a self-test setting asks for one, and otherwise
 * returns at once. Should execution carry on past the faulting instruction, the boot is aborted.
 */
#include "core/exception_self_test.h"

#include "core/boot_result.h"
#include "core/cpu_io.h"
#include "core/report_line.h"
#include "core/self_test_setting.h"

namespace {
bool gFaultInReport = false;
}  // namespace

bool ExceptionSelfTestFaultsInReport() {
  bool fault = gFaultInReport;
  // Cleared on reading, so the fault raised inside the report is not requested again when that
  // fault is reported in turn.
  gFaultInReport = false;
  return fault;
}

void RunExceptionSelfTestIfRequested() {
  if (SelfTestRequested("exception")) {
    ReportLine("self-test").Text("name", "exception");
    __asm__ __volatile__("ud2");
  } else if (SelfTestRequested("nested-exception")) {
    ReportLine("self-test").Text("name", "nested-exception");
    gFaultInReport = true;
    __asm__ __volatile__("ud2");
  } else if (SelfTestRequested("double-fault")) {
    ReportLine("self-test").Text("name", "double-fault");
    // Vectors 0-8 only: INT 0x30 raises #GP, whose own vector 13 lies past
    // the limit as well.
    cpu::DescriptorTableRegister idt = cpu::StoreIdt();
    // Nine 8-byte gates give a limit of 71, the last byte of vector 8.
    idt.Limit = 9 * 8 - 1;
    cpu::LoadIdt(idt);
    __asm__ __volatile__("int $0x30");
  } else {
    return;
  }
  AbortBoot("exception-self-test-did-not-fault");
}
