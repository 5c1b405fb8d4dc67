// Walking the HOB list.
#pragma once

#include "platform/hob.h"

// Finds the next HOB of Type after the one *HobInOut points to (never that
// one itself). 0 and *HobInOut updated when found; EFI_INVALID_PARAMETER for
// a null HobInOut; EFI_NOT_FOUND when the list ends first. A walk from the
// hand-off table reads nothing past the end HOB its EfiEndOfHobList names: a
// HOB that would reach beyond it ends the walk (not found), so a HOB found
// lies wholly in the list. Any walk ends at a zero-length HOB.
EFI_STATUS GetNextHobByType(UINT16 Type, void** HobInOut);
