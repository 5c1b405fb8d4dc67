// The ROM's checks of its own exception path, chosen by the fw_cfg setting
// opt/procinit/self-test before the module would run:
//   exception         an invalid opcode in the core: reported, exit 35
//   nested-exception  the report of that exception faults in turn
//   double-fault      an exception the processor cannot deliver (past the
//                     IDT's limit): the double-fault task reports it
// Each ends the boot; none returns.
#pragma once

// Runs the requested exception self-test, if any.
void RunExceptionSelfTestIfRequested();
// True once, while the nested-exception test has its report fault.
bool ExceptionSelfTestFaultsInReport();
