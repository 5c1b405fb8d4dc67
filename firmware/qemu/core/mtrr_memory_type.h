// The memory type that the MTRRs of the processor running the core give an
// address above 1 MB (the variable ranges and the default type; below 1 MB
// the fixed ranges rule), read from its registers as they are: what a
// kernel started on this processor inherits.
#pragma once

#include "platform/types.h"

// Whether `at` is write-back, and in *spanEnd the first address at or
// below `limit` where that may change (every address in [at, *spanEnd) has
// the same type).
bool WriteBackAt(UINT64 at, UINT64 limit, UINT64* spanEnd);
