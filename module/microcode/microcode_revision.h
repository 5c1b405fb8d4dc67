// Whether an update's revision is one to load over the processor's own.
#pragma once

#include "platform/types.h"

// TRUE when UpdateRevision is negative (such an update is always loaded) or
// above CurrentRevision (MSR 0x8B bits 63:32), both taken as signed 32-bit
// numbers.
BOOLEAN IsMicrocodeRevisionNewer(INT32 UpdateRevision, UINT32 CurrentRevision);
