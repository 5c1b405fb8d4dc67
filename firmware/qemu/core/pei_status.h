// Status values the core hands back beyond those the module names.
#pragma once

#include "platform/types.h"

constexpr EFI_STATUS EFI_UNSUPPORTED = 0x80000003u;
