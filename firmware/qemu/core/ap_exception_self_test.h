// The ROM's check that an exception on an AP is reported, not lost: with
// opt/procinit/self-test set to ap-exception, the core hands the first AP
// of the module's table a procedure that executes an invalid opcode, once
// the entry has returned. The AP reports it through the gates the core
// placed in the table its IDT register points to (descriptor_tables.h),
// and the boot ends with result=fail reason=exception; an AP that stays
// silent for a second fails the boot with ap-exception-not-reported.
#pragma once

void RunApExceptionSelfTestIfRequested();
