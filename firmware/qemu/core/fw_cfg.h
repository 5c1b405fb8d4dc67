// QEMU's firmware configuration interface (selector port 0x510, data port
// 0x511): the processor count, the RAM size and the named files that a
// scenario passes with -fw_cfg name=opt/procinit/...,file=... (or string=).
#pragma once

#include "platform/types.h"

bool FwCfgPresent();
UINT16 FwCfgCpuCount();   // processors QEMU started (0 without fw_cfg)
UINT64 FwCfgRamSize();    // bytes of RAM (0 without fw_cfg)

struct FwCfgFile {
  UINT16 Select;
  UINT32 Size;
};
// Looks a named file up; false when there is none.
bool FwCfgFind(const char* name, FwCfgFile* file);
// Reads up to length bytes of the file from its start; returns the count read.
UINT32 FwCfgRead(const FwCfgFile& file, void* buffer, UINT32 length);
// The items QEMU fills from -kernel, -initrd and -append.
enum FwCfgKey : UINT16 {
  kFwCfgKernelSize = 0x08,
  kFwCfgInitrdSize = 0x0B,
  kFwCfgKernelData = 0x11,
  kFwCfgInitrdData = 0x12,
  kFwCfgCommandLineSize = 0x14,
  kFwCfgCommandLineData = 0x15,
  kFwCfgSetupSize = 0x17,
  kFwCfgSetupData = 0x18,
};
// A 32-bit item (little-endian), 0 without fw_cfg.
UINT32 FwCfgItem32(UINT16 key);
// Reads length bytes of an item from its start. Large items (a kernel) go
// through QEMU's DMA interface when it offers one; false when the DMA
// transfer reports an error.
bool FwCfgReadItem(UINT16 key, void* buffer, UINT32 length);
// A file holding a number as text ("0x11", "17"); false when it is missing,
// and false with *malformed set when it is not a number.
bool FwCfgReadNumber(const char* name, UINT32* value, bool* malformed);
