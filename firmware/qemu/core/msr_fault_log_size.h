/* How many completed register accesses the #GP stub logs (the rest are
   counted). Plain preprocessor text: exception_stubs.S includes it too. */
#pragma once
#define MSR_FAULT_LOG_ENTRIES 4096
