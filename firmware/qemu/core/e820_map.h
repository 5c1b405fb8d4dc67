// The memory map the ROM hands an operating system: QEMU's own account of
// its RAM (fw_cfg "etc/e820"), with the ranges the boot keeps for itself
// taken out of the usable RAM. Entries are the boot protocol's e820 records.
#pragma once

#include "platform/types.h"

enum E820Type : UINT32 {
  kE820Ram = 1,
  kE820Reserved = 2,
  kE820AcpiTables = 3,  // reclaimable once the tables are read
};

struct __attribute__((packed)) E820Entry {
  UINT64 Base;
  UINT64 Length;
  UINT32 Type;
};
static_assert(sizeof(E820Entry) == 20);

constexpr UINT32 kMaxE820Entries = 128;  // what the boot parameters page holds

struct E820Map {
  UINT32 Count;
  E820Entry Entries[kMaxE820Entries];
};

// Reads QEMU's map; null, or why it could not be read.
const char* ReadQemuE820(E820Map* map);
// Gives [base, base + length) the type: usable RAM inside it is cut out of
// the RAM entries, and the range is added as one entry of its own. False
// when the map would need more entries than it holds.
bool ClaimRange(E820Map* map, UINT64 base, UINT64 length, E820Type type);
// Sorts the entries by base, as the protocol's readers expect.
void SortE820(E820Map* map);
// The highest end of usable RAM below 4 GB.
UINT64 TopOfLowRam(const E820Map& map);
// The same of QEMU's map as fw_cfg holds it: 0 when it cannot be read.
UINT64 QemuTopOfLowRam();
