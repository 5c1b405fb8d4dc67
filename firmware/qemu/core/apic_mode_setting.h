// The local APIC mode earlier firmware left the booting processor in: with
// the fw_cfg setting opt/procinit/apic-mode-at-dispatch = "x2apic" the core
// switches the BSP's local APIC to x2APIC mode (MSR 0x1B bit 10) before it
// dispatches the module, and reports what MSR 0x1B reads back
// ("apic-mode-at-dispatch" line); when x2APIC mode took, every processor
// must end in it. Without the setting nothing changes.
#pragma once

void SetApicModeAtDispatchIfRequested();
