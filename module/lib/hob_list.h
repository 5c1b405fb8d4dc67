// Walking the HOB list.
#pragma once

#include "platform/hob.h"

// Finds the next HOB of Type after the one *HobInOut points to (never that
// one itself). 0 and *HobInOut updated when found; EFI_INVALID_PARAMETER for
// a null HobInOut; EFI_NOT_FOUND when the list ends first.
EFI_STATUS GetNextHobByType(UINT16 Type, void** HobInOut);
