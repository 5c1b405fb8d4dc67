// CMOS RAM behind ports 0x70 (index) and 0x71 (data).
//
// An index write and the data access after it must not be separated by
// another processor's index write, or the data access lands on the other
// index. Processors that may access CMOS at the same time share one lock
// word: 0 free, 1 held; taken with a locked exchange (full ordering), given
// back with a release store, held for one index and data pair (or one
// read and the write that depends on it).
#pragma once

#include "platform/types.h"

UINT8 CmosRead(volatile UINT32* Lock, UINT8 Index);
void CmosWrite(volatile UINT32* Lock, UINT8 Index, UINT8 Value);
// Writes Value only if the byte reads 0, the read and the write under one
// hold of the lock, so that of processors doing this at once one writes.
void CmosWriteIfZero(volatile UINT32* Lock, UINT8 Index, UINT8 Value);
