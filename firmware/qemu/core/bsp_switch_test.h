// A test of the module's BSP switch on real processors, run by the core
// itself before it dispatches the module. Only the test build of the ROM
// (procinit-qemu-bsp-switch.rom, which links the module's MP services into
// the core) has it; the ROM proper links an empty one.
//
// With the MP services: wake and number the processors and set up their
// local APICs, move the BSP role to the highest-numbered AP and back with
// MpSwitchBsp, and after each switch check, as "bsp-switch" report lines,
// that the thread of control runs on the target (its APIC ID), that MSR
// 0x1B bit 8 is set there and on no other processor, that every other
// processor, the former BSP included (woken again through MpApResumeEntry),
// runs a procedure, and that the PEI Services pointer is still found in the
// 4 bytes below the IDT base and the GDT is the core's. Then every AP is
// parked (waited) and counted parked, and the boot goes on.
#pragma once

#include "platform/pei_services.h"

void RunBspSwitchTest(const EFI_PEI_SERVICES** services);
