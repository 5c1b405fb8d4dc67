#include "core/exception_self_test.h"

#include "core/boot_result.h"
#include "core/core_memory.h"
#include "core/cpu_io.h"
#include "core/fw_cfg.h"
#include "core/report_line.h"

namespace {

bool gFaultInReport = false;

bool Requested(const char* name, UINT32 length) {
  FwCfgFile file;
  char text[24] = {};
  if (!FwCfgFind("opt/procinit/self-test", &file)) return false;
  FwCfgRead(file, text, sizeof(text) - 1);
  return CoreEqual(text, name, length + 1);
}

}  // namespace

bool ExceptionSelfTestFaultsInReport() {
  bool fault = gFaultInReport;
  gFaultInReport = false;
  return fault;
}

void RunExceptionSelfTestIfRequested() {
  if (Requested("exception", 9)) {
    ReportLine("self-test").Text("name", "exception");
    __asm__ __volatile__("ud2");
  } else if (Requested("nested-exception", 16)) {
    ReportLine("self-test").Text("name", "nested-exception");
    gFaultInReport = true;
    __asm__ __volatile__("ud2");
  } else if (Requested("double-fault", 12)) {
    ReportLine("self-test").Text("name", "double-fault");
    // Vectors 0-8 only: INT 0x30 raises #GP, whose own vector 13 lies past
    // the limit as well.
    cpu::DescriptorTableRegister idt = cpu::StoreIdt();
    idt.Limit = 9 * 8 - 1;
    cpu::LoadIdt(idt);
    __asm__ __volatile__("int $0x30");
  } else {
    return;
  }
  AbortBoot("exception-self-test-did-not-fault");
}
