// The ROM's own test of a boot across a platform reset (fw_cfg
// "opt/procinit/self-test" = "platform-reset"): on the first boot after QEMU
// started, before the module runs, the core resets the platform the way the
// module's flex-ratio step does (6 to the reset-control register at port
// 0xCF9). QEMU, run without -no-reboot, resets the machine and keeps CMOS
// RAM; the second boot counts 2 and dispatches the module as any boot does.
#pragma once

#include "platform/types.h"

void RunPlatformResetSelfTestIfRequested(UINT32 bootCount);
