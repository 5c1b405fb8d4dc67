#include "entry/memory_window.h"

#include "arch/access.h"
#include "lib/cpu_queries.h"

void TouchMemoryWindow(UINT32 /*CpuNumber*/, UINT32 /*Argument*/) {
  if (IsFirstCoreOfPackage() == kFalse || IsFirstThreadOfCore() == kFalse) return;
  for (UINT32 address = kMemoryWindowStart; address < kMemoryWindowEnd; address += kMemoryWindowStride) {
    // The value does not matter; the read must reach memory.
    (void)ReadPhysical32(address);
  }
}
