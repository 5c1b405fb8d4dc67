// The module's MP control block as the core reaches it once the entry has
// returned: through CPU_PRIVATE_PPI, located by its GUID. The core hands a
// procedure to an AP only by the module's own dispatch protocol (the
// entry's Argument, then its Procedure, BusyCount counted up), and only
// while the APs wait in the module's loop, before End of PEI parks them.
#pragma once

#include "mp/mp_context.h"

// The control block, or null when the private PPI or its MpContext is missing.
MP_SERVICES_CONTEXT* ModuleMpContext();

// The number of the first processor of the module's table that is not the
// BSP, or 0xFFFFFFFF when there is none.
UINT32 FirstApNumber(const MP_SERVICES_CONTEXT* context);

// Hands procedure (with argument) to processor number, as the module's
// MpRunOnCpu does, without waiting. False when that entry is busy.
bool HandToAp(MP_SERVICES_CONTEXT* context, UINT32 number, AP_PROCEDURE procedure, UINT32 argument);
