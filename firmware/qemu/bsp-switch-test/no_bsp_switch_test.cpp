// The ROM proper: no BSP-switch test (see core/bsp_switch_test.h).
#include "core/bsp_switch_test.h"

void RunBspSwitchTest(const EFI_PEI_SERVICES** /*services*/) {}
