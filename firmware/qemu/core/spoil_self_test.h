// The ROM's check of its own verdict: with opt/procinit/self-test set to
// spoil-after-module, the core undoes part of what the module did once it
// has returned (the BSP's LINT0 masked, a byte of the borrowed low memory
// at 0x1000 changed), and the boot must then end with result=fail.
#pragma once

void SpoilModuleResultIfRequested();
